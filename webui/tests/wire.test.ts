// The reader at the socket's edge: every envelope the server sends comes
// through as it was sent, and anything else is dropped whole.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readEvent, readRawMessage, readRunBlocks } from "../src/wire.js";

const T = "6f1c2a10-0000-4000-8000-000000000001";
const INV = "00000102-aaaa-4bbb-8ccc-000000000003";
const A = "a0000000-0000-4000-8000-00000000000a";

const block = { id: "text-258-1", type: "text", content: "好", timestamp: 1, status: "success" };
const question = {
  header: "颜色",
  question: "哪种？",
  multiSelect: false,
  options: [{ label: "红", description: "", preview: "" }],
};
const record = { invocationId: INV, agentId: A, agentName: "开发", status: "running", contentBlocks: [block] };
const usage = {
  inputTokens: 1,
  outputTokens: 2,
  cacheReadTokens: 0,
  cacheCreationTokens: 0,
  costUsd: 0.5,
  durationMs: 3,
  durationApiMs: 2,
  numTurns: 1,
};

// One envelope of each type as the server writes it, and of the types with
// more than one form, each form.
const wellFormed: [string, Record<string, unknown>][] = [
  ["connected", { message: "WebSocket connected successfully" }],
  ["agent_output_chunk", { invocationId: INV, chunk: "好", chunkType: "text", agentId: A, agentName: "开发" }],
  ["agent_output_chunk", { invocationId: INV, chunk: "", chunkType: "thinking", agentId: A, agentName: "开发", done: true }],
  [
    "agent_output_chunk",
    { invocationId: INV, chunk: "", chunkType: "tool_use", agentId: A, agentName: "开发", toolName: "Read", toolId: "t1", toolInput: { path: "a" } },
  ],
  [
    "agent_output_chunk",
    { invocationId: INV, chunk: "x", chunkType: "tool_result", agentId: A, agentName: "开发", toolId: "t1", toolOutput: "x", isError: false },
  ],
  [
    "agent_output_chunk",
    {
      invocationId: INV,
      chunk: "",
      chunkType: "question",
      agentId: A,
      agentName: "开发",
      toolName: "AskUserQuestion",
      toolId: "q1",
      toolInput: null,
      questions: [question],
    },
  ],
  ["agent_output_chunk", { chunk: "调试", invocationId: "debug-1", agentId: A, agentName: "开发" }],
  ["usage_update", { invocationId: INV, usage }],
  ["agent_status", { invocationId: INV, status: "started", role: "dev", agentName: "开发", agentId: A, input: "做" }],
  ["agent_status", { invocationId: INV, status: "failed", role: "dev", agentName: "开发", agentId: A, errorDetails: "坏了" }],
  ["agent_state_restore", { runningAgents: [{ invocationId: INV, agentId: A, agentName: "开发", accumulatedOutput: "好", status: "running" }] }],
  ["agent_state_restore", { runningAgents: null }],
  ["invocation_recovery", record],
  ["invocation_recovery", { ...record, contentBlocks: null }],
  ["invocation_recovery", { recentlyCompleted: [{ ...record, status: "completed" }] }],
  ["question_ready", { invocationId: INV, toolCallId: "q1", status: "question_ready", message: "m", questions: [question], toolName: "AskUserQuestion" }],
  ["question_ready", { invocationId: INV, toolCallId: "q1", status: "question_ready", message: "m" }],
  ["question_answered", { invocationId: INV, toolId: "q1", answer: "红" }],
  ["agent_message", { messageId: "m1", agentId: A, content: "好", contentBlocks: [block], agentName: "开发", agentRole: "dev" }],
  ["agent_message", { messageId: "m1", agentId: A, content: "好", contentBlocks: null, agentName: "开发", agentRole: "dev" }],
  ["agent_message", { messageId: "m1", agentId: A, content: "好", origin: "callback", mentions: null }],
  ["invocation_full_prompt", { invocationId: INV, fullPrompt: "p" }],
  ["system_message", { content: "坏了", level: "error" }],
  ["thread_expired", { threadId: T, message: "调试会话已过期，请重新开始" }],
  ["queue_updated", { action: "enqueued", enqueued: [A] }],
  ["queue_updated", { action: "completed", status: "succeeded" }],
  [
    "human_task_created",
    {
      taskId: "h1",
      threadId: T,
      invocationId: INV,
      agentName: "开发",
      waitReason: "w",
      status: "pending",
      projectId: "p1",
      projectName: "项目",
      threadName: "线程",
      createdAt: "2026-01-01T00:00:00Z",
    },
  ],
  ["human_task_completed", { invocationId: INV }],
  ["human_task_cancelled", { taskId: "h1", status: "cancelled" }],
  ["ending_waits", { invocationId: INV, waits: true }],
];

test("each envelope the server sends comes through as it was sent", () => {
  for (const [type, payload] of wellFormed) {
    const sent = { type, threadId: T, timestamp: 1_700_000_000_000, payload };
    assert.deepEqual(readEvent(JSON.stringify(sent)), sent, `${type} ${JSON.stringify(payload)}`);
  }
});

const envelope = (type: string, payload: unknown) => JSON.stringify({ type, threadId: T, timestamp: 1, payload });
const chunk = (extra: Record<string, unknown>) =>
  envelope("agent_output_chunk", { invocationId: INV, chunk: "", chunkType: "tool_use", agentId: A, agentName: "开发", ...extra });

const malformed: [string, string][] = [
  ["not JSON", "{"],
  ["not an object", "[1]"],
  ["null", "null"],
  ["no type", JSON.stringify({ threadId: T, timestamp: 1, payload: {} })],
  ["an unknown type", envelope("brand_new_event", { invocationId: INV })],
  ["a type from the prototype", envelope("toString", {})],
  ["a thread id that is not text", JSON.stringify({ type: "connected", threadId: 7, timestamp: 1, payload: { message: "" } })],
  ["a timestamp that is not a number", JSON.stringify({ type: "connected", threadId: T, timestamp: "1", payload: { message: "" } })],
  ["a null payload", envelope("agent_output_chunk", null)],
  ["a missing key", envelope("agent_status", { invocationId: INV, role: "dev", agentName: "开发", agentId: A })],
  ["a key of another kind", envelope("question_answered", { invocationId: INV, toolId: "q1", answer: 1 })],
  ["whether an ending waits, as text", envelope("ending_waits", { invocationId: INV, waits: "true" })],
  ["an optional key of another kind", chunk({ done: "yes" })],
  ["an optional text that is null", chunk({ toolName: null })],
  ["an unknown chunk kind", chunk({ chunkType: "video" })],
  ["a tool input that is a list", chunk({ toolInput: ["a"] })],
  ["a question without its text", chunk({ questions: [{ header: "h" }] })],
  ["an option label that is not text", chunk({ questions: [{ question: "q", options: [{ label: 1 }] }] })],
  ["usage without its cost", envelope("usage_update", { invocationId: INV, usage: { ...usage, costUsd: undefined } })],
  ["a running agent without its id", envelope("agent_state_restore", { runningAgents: [{ agentId: A, agentName: "", accumulatedOutput: "", status: "" }] })],
  ["blocks that are not a list", envelope("invocation_recovery", { ...record, contentBlocks: "x" })],
  ["a block without an id", envelope("invocation_recovery", { ...record, contentBlocks: [{ type: "text" }] })],
  ["a block input that is text", envelope("agent_message", { messageId: "m", agentId: A, content: "", contentBlocks: [{ ...block, input: "x" }] })],
  ["recent runs that are not a list", envelope("invocation_recovery", { recentlyCompleted: {} })],
  ["a recent run without its status", envelope("invocation_recovery", { recentlyCompleted: [{ ...record, status: undefined }] })],
  ["mentions that are not text", envelope("agent_message", { messageId: "m", agentId: A, content: "", mentions: [1] })],
  ["a queue action it does not have", envelope("queue_updated", { action: "dropped", status: "x" })],
  ["a queue action without its key", envelope("queue_updated", { action: "enqueued", status: "x" })],
];

test("anything else is dropped whole", () => {
  for (const [what, text] of malformed) assert.equal(readEvent(text), null, what);
});

test("a message record keeps its text, and stored blocks or metadata of another shape read as absent", () => {
  const row = {
    id: "m1",
    threadId: T,
    role: "agent",
    agentId: A,
    content: "好",
    contentBlocks: [block],
    metadata: { agentName: "开发", agentRole: "dev", other: 1 },
    createdAt: "2026-01-01T00:00:00Z",
  };
  const cases: [string, unknown, object][] = [
    ["a whole record", row, { ...row, metadata: { agentName: "开发", agentRole: "dev" } }],
    ["blocks that are not blocks", { ...row, contentBlocks: [{ id: 1 }] }, { contentBlocks: null }],
    ["blocks that are not a list", { ...row, contentBlocks: { id: "x" } }, { contentBlocks: null }],
    ["metadata that is text", { ...row, metadata: "{}" }, { metadata: {} }],
    ["an agent name that is not text", { ...row, metadata: { agentName: 1, agentRole: "dev" } }, { metadata: { agentRole: "dev" } }],
    ["a user's message", { ...row, role: "user", agentId: undefined, contentBlocks: undefined, metadata: undefined }, { role: "user", agentId: "", contentBlocks: null, metadata: {} }],
    ["not a record", null, { id: "", threadId: "", role: "", agentId: "", content: "", contentBlocks: null, metadata: {}, createdAt: "" }],
  ];
  for (const [what, raw, expected] of cases) {
    const got = readRawMessage(raw);
    assert.deepEqual({ ...got, ...expected }, got, what);
  }
});

// A question's items read the same by every road: under `questions`, or
// only in the tool call's input, as a run's stored blocks give them.
test("a question's items come under `questions` whichever road brought them", () => {
  const input = { questions: [{ header: "颜色", question: "哪种？", multiSelect: false, options: [{ label: "红" }, { label: "蓝", description: "深" }, "坏"] }, 7] };
  const want = [{ header: "颜色", question: "哪种？", multiSelect: false, options: [{ label: "红" }, { label: "蓝", description: "深" }] }];
  const asked = { id: "question-q1", type: "question", toolId: "q1", status: "cancelled", output: "运行已取消", input };
  const env = (type: string, payload: object) => JSON.stringify({ type, threadId: T, timestamp: 1, payload });

  const roads: [string, () => unknown][] = [
    ["a run's stored blocks", () => readRunBlocks({ blocks: [asked], total: 1, hasMore: false }).blocks[0].questions],
    ["a stored message", () => readRawMessage({ id: "m", contentBlocks: [asked] }).contentBlocks?.[0].questions],
    [
      "a recovery record",
      () => {
        const e = readEvent(env("invocation_recovery", { ...record, contentBlocks: [asked] }));
        return e?.type === "invocation_recovery" && !("recentlyCompleted" in e.payload) ? e.payload.contentBlocks?.[0].questions : null;
      },
    ],
    [
      "a question chunk",
      () => {
        const e = readEvent(env("agent_output_chunk", { invocationId: INV, chunk: "", chunkType: "question", agentId: A, agentName: "开发", toolId: "q1", toolInput: input }));
        return e?.type === "agent_output_chunk" ? e.payload.questions : null;
      },
    ],
  ];
  for (const [road, read] of roads) assert.deepEqual(read(), want, road);
  // Items the block carries itself win.
  const own = readRunBlocks({ blocks: [{ ...asked, questions: [question] }] }).blocks[0].questions;
  assert.deepEqual(own, [question]);
});
