// Recorded event sequences through the merge module: what the page shows
// must hold every block once, whatever order snapshots and live events take.
import { test } from "node:test";
import assert from "node:assert/strict";
import {
  addMessage,
  answerFor,
  applyEvent,
  applyPage,
  applyStoredBlocks,
  initialState,
  markAnswered,
  markRefused,
  openQuestion,
  openQuestions,
  questionBlock,
  unansweredReason,
  type Message,
  type ThreadState,
} from "../src/merge.js";
import { readEvent, type ContentBlock, type ThreadEvent } from "../src/wire.js";

const T = "6f1c2a10-0000-4000-8000-000000000001";
const OTHER = "6f1c2a10-0000-4000-8000-000000000002";
const INV = "00000102-aaaa-4bbb-8ccc-000000000003"; // tag 258
const AGENT = "a0000000-0000-4000-8000-00000000000a";

// Each event goes through the reader the socket uses, as the server's text.
let clock = 1_700_000_000_000;
function ev(type: string, payload: Record<string, unknown>, threadId = T): ThreadEvent {
  clock += 10;
  const e = readEvent(JSON.stringify({ type, threadId, timestamp: clock, payload }));
  assert.ok(e, `${type} ${JSON.stringify(payload)} is not read`);
  return e;
}
const chunk = (chunkType: string, text: string, extra: Record<string, unknown> = {}) =>
  ev("agent_output_chunk", { invocationId: INV, chunk: text, chunkType, agentId: AGENT, agentName: "开发", ...extra });
const status = (s: string) => ev("agent_status", { invocationId: INV, status: s, role: "dev", agentName: "开发", agentId: AGENT });

function run(s: ThreadState, events: ThreadEvent[]): ThreadState {
  return events.reduce(applyEvent, s);
}

// What the person sees, as one list of "type:content" lines.
function view(s: ThreadState): string[] {
  const lines: string[] = [];
  for (const m of s.messages) {
    if (m.role !== "agent") lines.push(`${m.role}:${m.content}`);
    for (const b of m.contentBlocks ?? []) lines.push(blockLine(b));
  }
  for (const r of s.runs) for (const b of r.blocks) lines.push(blockLine(b));
  return lines;
}
function blockLine(b: ContentBlock): string {
  if (b.type === "tool_use") return `tool:${b.toolName}:${b.status}:${b.output ?? ""}`;
  if (b.type === "question") return `question:${b.toolId}:${b.status}:${b.output ?? ""}`;
  return `${b.type}:${b.content ?? ""}`;
}

const streamed = [
  status("started"),
  status("running"),
  chunk("thinking", ""),
  chunk("thinking", "想一想"),
  chunk("thinking", "", { done: true }),
  chunk("text", "你好"),
  chunk("text", "，世界"),
  chunk("tool_use", "", { toolName: "Read", toolId: "t1", toolInput: { file_path: "a.txt" } }),
  chunk("tool_result", "内容", { toolId: "t1", toolOutput: "内容", isError: false }),
  chunk("text", "完成"),
  ev("usage_update", { invocationId: INV, usage: { inputTokens: 5, outputTokens: 7, costUsd: 0.01 } }),
];

const storedBlocks: ContentBlock[] = [
  { id: "thinking-258-100", type: "thinking", content: "想一想", status: "success", done: true },
  { id: "text-258-101", type: "text", content: "你好，世界" },
  { id: "tool-t1", type: "tool_use", toolName: "Read", toolId: "t1", status: "success", output: "内容" },
  { id: "text-258-103", type: "text", content: "完成" },
];
const finalMessage = () =>
  ev("agent_message", {
    messageId: "m-agent-1",
    agentId: AGENT,
    content: "你好，世界完成",
    contentBlocks: storedBlocks,
    agentName: "开发",
    agentRole: "dev",
  });

const expectedView = ["thinking:想一想", "text:你好，世界", "tool:Read:success:内容", "text:完成"];

test("a plain stream builds the blocks the server stores, and the stored reply replaces the run", () => {
  const live = run(initialState(T), streamed);
  assert.deepEqual(view(live), expectedView);
  assert.equal(live.runs.length, 1);
  assert.equal(live.runs[0].status, "running");
  assert.equal(live.runs[0].usage?.outputTokens, 7);
  assert.equal(live.runs[0].blocks[0].status, "success");

  const done = run(live, [status("completed"), finalMessage()]);
  assert.equal(done.runs.length, 0);
  assert.equal(done.messages.length, 1);
  assert.deepEqual(done.messages[0].contentBlocks, storedBlocks);
});

test("a snapshot arriving after live chunks replaces them without duplicating, and the stream goes on", () => {
  const partial = run(initialState(T), [status("running"), chunk("text", "你好"), chunk("text", "，世")]);
  const snap = ev("invocation_recovery", {
    invocationId: INV,
    agentId: AGENT,
    agentName: "开发",
    status: "running",
    contentBlocks: [{ id: "text-258-101", type: "text", content: "你好，世" }],
  });
  const after = run(partial, [snap, chunk("text", "界")]);
  assert.deepEqual(view(after), ["text:你好，世界"]);
  // The same snapshot twice changes nothing either.
  assert.deepEqual(view(run(after, [snap, chunk("text", "界")])), ["text:你好，世界"]);
});

test("a reconnect mid-run: page reload, restore and recovery give every block once", () => {
  const user: Message = { id: "m-user-1", role: "user", agentId: "u1", content: "[[slow]] 请开始", ts: clock };
  let s = addMessage(initialState(T), user);
  s = run(s, streamed.slice(0, 7)); // up to "，世界"
  // The socket drops; meanwhile the server streamed the tool call.
  s = applyPage(s, [user], false);
  s = run(s, [
    ev("connected", { message: "WebSocket connected successfully" }),
    ev("agent_state_restore", {
      runningAgents: [{ invocationId: INV, agentId: AGENT, agentName: "开发", accumulatedOutput: "你好，世界", status: "running" }],
    }),
    ev("invocation_recovery", { invocationId: INV, agentId: AGENT, agentName: "开发", status: "running", contentBlocks: storedBlocks.slice(0, 3) }),
    chunk("text", "完成"),
  ]);
  assert.deepEqual(view(s), ["user:[[slow]] 请开始", ...expectedView]);
  assert.equal(s.runs[0].live, true);
  s = run(s, [status("completed"), finalMessage()]);
  assert.deepEqual(view(s), ["user:[[slow]] 请开始", ...expectedView]);
  assert.equal(s.runs.length, 0);
});

test("a run that ended while the socket was down is closed by the reloaded page", () => {
  let s = run(initialState(T), streamed.slice(0, 6));
  s = run(s, [
    ev("agent_state_restore", { runningAgents: null }),
    ev("invocation_recovery", {
      recentlyCompleted: [{ invocationId: INV, agentId: AGENT, agentName: "开发", status: "completed", contentBlocks: storedBlocks }],
    }),
  ]);
  assert.equal(s.runs[0].live, false);
  assert.equal(s.runs[0].status, "completed");
  const stored: Message = {
    id: "m-agent-1",
    role: "agent",
    agentId: AGENT,
    content: "你好，世界完成",
    contentBlocks: storedBlocks,
    ts: clock,
  };
  s = applyPage(s, [stored], false);
  assert.deepEqual(view(s), expectedView);
  // The event of the same reply after the page adds nothing.
  assert.deepEqual(view(run(s, [finalMessage()])), expectedView);
});

test("the stored reply heals a chunk lost between snapshot and stream", () => {
  // "，世界" never reached the page.
  const s = run(initialState(T), [...streamed.slice(0, 6), ...streamed.slice(7), status("completed")]);
  assert.notDeepEqual(view(s), expectedView);
  assert.deepEqual(view(run(s, [finalMessage()])), expectedView);
});

test("recently finished runs: a saved reply is left to its message, a cancelled or cut-off run keeps its status and blocks", () => {
  const cancelled = "00000200-aaaa-4bbb-8ccc-000000000004";
  const cutOff = "00000200-aaaa-4bbb-8ccc-000000000005";
  const asked = "00000200-aaaa-4bbb-8ccc-000000000006";
  const partial = [{ id: "text-partial-1", type: "text", content: "做到一半" }];
  const s = run(initialState(T), [
    ev("invocation_recovery", {
      recentlyCompleted: [
        { invocationId: INV, agentId: AGENT, agentName: "开发", status: "completed", contentBlocks: storedBlocks },
        { invocationId: cancelled, agentId: AGENT, agentName: "开发", status: "cancelled", contentBlocks: partial },
        { invocationId: cutOff, agentId: AGENT, agentName: "开发", status: "interrupted", contentBlocks: partial },
        { invocationId: asked, agentId: AGENT, agentName: "开发", status: "interrupted", contentBlocks: [] },
      ],
    }),
  ]);
  assert.deepEqual(
    s.runs.map((r) => [r.invocationId, r.status, r.live, r.blocks.map((b) => b.content)]),
    [
      [cancelled, "cancelled", false, ["做到一半"]],
      [cutOff, "interrupted", false, ["做到一半"]],
    ],
  );
});

const questionChunk = chunk("question", "", {
  toolName: "AskUserQuestion",
  toolId: "q1",
  questions: [{ question: "哪种颜色？", options: [{ label: "红" }, { label: "蓝" }] }],
});

// A stored reply holding question "q1" of run INV, still waiting.
const storedQuestion = (id: string): Message => ({
  id,
  role: "agent",
  agentId: AGENT,
  content: "",
  contentBlocks: [{ id: "question-q1", type: "question", toolId: "q1", status: "waiting_user_input", invocationId: INV }],
  ts: clock,
});

test("a question answered while its run waits", () => {
  let s = run(initialState(T), [status("running"), questionChunk]);
  const q = openQuestion(s);
  assert.equal(q?.toolId, "q1");
  assert.equal(q?.live, true);
  s = run(s, [ev("question_answered", { invocationId: INV, toolId: "q1", answer: "红" })]);
  assert.deepEqual(view(s), ["question:q1:success:红"]);
  assert.equal(openQuestion(s), null);
});

test("the server's answer to a question whose run has ended marks the stored block, making up no run", () => {
  const stored = storedQuestion("m-agent-2");
  let s = applyPage(initialState(T), [stored], false);
  assert.equal(openQuestion(s)?.toolId, "q1");
  s = run(s, [ev("question_answered", { invocationId: INV, toolId: "q1", answer: "蓝" })]);
  assert.equal(s.runs.length, 0);
  assert.equal(s.messages[0].contentBlocks?.[0].status, "success");
  assert.equal(s.messages[0].contentBlocks?.[0].output, "蓝");
  assert.equal(openQuestion(s), null);
});

test("a question of a run that asked and ended (interrupted or completed) stays open until answered", () => {
  const stored = storedQuestion("m-agent-2");
  let s = run(initialState(T), [status("running"), questionChunk, ev("question_ready", { invocationId: INV, toolCallId: "q1", status: "question_ready", message: "waiting" }), status("interrupted")]);
  const q = openQuestion(s);
  assert.equal(q?.live, false);
  s = applyPage(s, [stored], false);
  assert.equal(s.runs.length, 0, "the stored reply replaces the run");
  assert.equal(openQuestion(s, () => "interrupted")?.toolId, "q1");
  assert.equal(openQuestion(s, () => "completed")?.toolId, "q1");
  assert.equal(openQuestion(s)?.toolId, "q1");
  s = markAnswered(s, INV, "q1", "蓝");
  assert.equal(openQuestion(s), null);
  assert.equal(answerFor(s, stored.contentBlocks![0]), "蓝");
  // After a reload the person's next message answers nothing of itself (it
  // may have gone to another role): only the stored block says.
  const typed = { id: "m-user-3", role: "user", content: "蓝", ts: clock + 1 };
  const reloaded = applyPage(initialState(T), [stored, typed], false);
  assert.equal(openQuestion(reloaded)?.toolId, "q1");
  assert.equal(answerFor(reloaded, stored.contentBlocks![0]), null);
  const block = { ...stored.contentBlocks![0], status: "success", output: "蓝" };
  const answered = applyPage(initialState(T), [{ ...stored, contentBlocks: [block] }, typed], false);
  assert.equal(openQuestion(answered), null);
  assert.equal(answerFor(answered, block), "蓝");
});

test("two runs waiting under one tool call id: each answer and each refusal is its own run's", () => {
  const INV2 = "00000203-aaaa-4bbb-8ccc-000000000004";
  const asking = (invocationId: string, agentName: string) => [
    ev("agent_status", { invocationId, status: "running", role: agentName, agentName, agentId: AGENT }),
    ev("agent_output_chunk", {
      invocationId,
      chunk: "",
      chunkType: "question",
      agentId: AGENT,
      agentName,
      toolName: "AskUserQuestion",
      toolId: "q1",
      questions: [{ question: `${agentName} 问？` }],
    }),
    ev("question_ready", { invocationId, toolCallId: "q1", status: "question_ready", message: "waiting" }),
  ];
  const both = run(initialState(T), [...asking(INV, "开发"), ...asking(INV2, "核对")]);
  assert.deepEqual(
    openQuestions(both).map((q) => q.invocationId),
    [INV, INV2],
  );
  const cases: [string, ThreadState, string][] = [
    ["answered from the first run's form", markAnswered(both, INV, "q1", "好"), INV2],
    ["answered from the second run's form", markAnswered(both, INV2, "q1", "好"), INV],
    ["the first run's answer refused", markRefused(both, INV, "q1", "已结束"), INV2],
    ["the server's word of the second's answer", run(both, [ev("question_answered", { invocationId: INV2, toolId: "q1", answer: "好" })]), INV],
  ];
  for (const [name, s, open] of cases) {
    assert.deepEqual(
      openQuestions(s).map((q) => q.invocationId),
      [open],
      name,
    );
    const still = s.runs.find((r) => r.invocationId === open)!;
    const block = still.blocks.find((b) => b.type === "question")!;
    assert.equal(answerFor(s, block, open), null, name);
    assert.equal(unansweredReason(s, block, still.status, open), null, name);
  }
});

test("a question whose run ended without an answer closes with the reason", () => {
  const ready = ev("question_ready", { invocationId: INV, toolCallId: "q1", status: "question_ready", message: "waiting" });
  const asked = () => run(initialState(T), [status("running"), questionChunk, ready]);
  const closed = (output: string) =>
    ev("invocation_recovery", {
      invocationId: INV,
      status: "cancelled",
      agentId: AGENT,
      agentName: "开发",
      contentBlocks: [{ id: "question-q1", type: "question", toolId: "q1", status: "cancelled", output, invocationId: INV }],
    });
  const cases: [string, ThreadState, string][] = [
    ["the run is cancelled while it waits", run(asked(), [status("cancelled")]), "运行已取消"],
    ["the run fails", run(asked(), [status("failed")]), "运行失败"],
    ["the server closes the block", run(asked(), [closed("任务已取消")]), "任务已取消"],
    ["the server refuses the answer", markRefused(asked(), INV, "q1", "这个问题已经结束"), "这个问题已经结束"],
    // A page that watched the run wait and missed its end (the server
    // restarted), then read the run's stored blocks.
    [
      "the run's stored blocks close it",
      applyStoredBlocks(asked(), INV, "interrupted", [
        { id: "question-q1", type: "question", toolId: "q1", status: "cancelled", output: "服务器重启", invocationId: INV },
      ]),
      "服务器重启",
    ],
  ];
  for (const [name, s, reason] of cases) {
    assert.equal(openQuestion(s), null, name);
    const block = s.runs[0].blocks.find((b) => b.type === "question")!;
    assert.equal(unansweredReason(s, block, s.runs[0].status, s.runs[0].invocationId), reason, name);
  }
  // A stored question of such a run, its block never closed: the run's
  // stored status tells.
  const stored = storedQuestion("m-agent-9");
  const page = applyPage(initialState(T), [stored], false);
  assert.equal(openQuestion(page, () => "cancelled"), null);
  assert.equal(unansweredReason(page, stored.contentBlocks![0], "cancelled"), "运行已取消");
  assert.equal(unansweredReason(page, stored.contentBlocks![0], "completed"), null);
  assert.equal(unansweredReason(page, stored.contentBlocks![0], "interrupted"), null);
});

test("the server's word that a question ended unanswered closes it where the page shows it", () => {
  const INV2 = "00000203-aaaa-4bbb-8ccc-000000000004";
  const other: Message = {
    id: "m-agent-7",
    role: "agent",
    agentId: AGENT,
    content: "",
    contentBlocks: [{ id: "question-q2", type: "question", toolId: "q2", status: "waiting_user_input", invocationId: INV2 }],
    ts: clock,
  };
  const ended = (toolId: string, inv = INV) => ev("question_ended", { invocationId: inv, toolId, reason: "任务已取消" });
  const live = () => run(initialState(T), [status("running"), questionChunk]);
  const stored = () => applyPage(initialState(T), [other, storedQuestion("m-agent-8")], false);
  const cases: [string, ThreadState, string[]][] = [
    ["a live run's question, every one of the run", run(live(), [ended("")]), []],
    ["a live run's question, by its id", run(live(), [ended("q1")]), []],
    ["another id leaves it", run(live(), [ended("q9")]), ["q1"]],
    ["a stored question, by its run", run(stored(), [ended("")]), ["q2"]],
    ["another run's word leaves both", run(stored(), [ended("q1", OTHER)]), ["q2", "q1"]],
  ];
  for (const [name, s, open] of cases) {
    assert.deepEqual(
      openQuestions(s).map((q) => q.toolId),
      open,
      name,
    );
  }
  const s = run(stored(), [ended("q1")]);
  const b = questionBlock(s, INV, "q1")!;
  assert.equal(unansweredReason(s, b, "interrupted"), "任务已取消");
  assert.equal(answerFor(s, b), null);
});

test("every waiting question is open, oldest first, until each is answered", () => {
  const INV2 = "00000203-aaaa-4bbb-8ccc-000000000004";
  const older = storedQuestion("m-agent-5");
  const newer: Message = {
    ...storedQuestion("m-agent-6"),
    agentId: "b0000000-0000-4000-8000-00000000000b",
    contentBlocks: [{ id: "question-q2", type: "question", toolId: "q2", status: "waiting_user_input", invocationId: INV2 }],
    ts: clock + 5,
  };
  let s = applyPage(initialState(T), [older, newer], false);
  assert.deepEqual(openQuestions(s).map((q) => `${q.invocationId}/${q.toolId}`), [`${INV}/q1`, `${INV2}/q2`]);
  assert.equal(openQuestion(s)?.toolId, "q2");
  s = run(s, [ev("question_answered", { invocationId: INV, toolId: "q1", answer: "蓝" })]);
  assert.deepEqual(openQuestions(s).map((q) => q.toolId), ["q2"]);
  assert.equal(answerFor(s, questionBlock(s, INV, "q1")!), "蓝");
  // A second run asking with the same call id is a question of its own.
  const again: Message = { ...newer, id: "m-agent-7", contentBlocks: [{ ...newer.contentBlocks![0], toolId: "q1" }] };
  s = applyPage(initialState(T), [older, again], false);
  s = run(s, [ev("question_answered", { invocationId: INV, toolId: "q1", answer: "蓝" })]);
  assert.deepEqual(openQuestions(s).map((q) => `${q.invocationId}/${q.toolId}`), [`${INV2}/q1`]);
});

test("a live run holds the CLI's latest retry of the service until the service answers", () => {
  const retry = (attempt: number, status: number) => chunk("status", "", { retry: { attempt, maxRetries: 10, status, error: "x", delayMs: 100 } });
  let s = run(initialState(T), [status("running"), retry(1, 529), retry(2, 429)]);
  assert.deepEqual(s.runs[0].retry, { attempt: 2, maxRetries: 10, status: 429, error: "x", delayMs: 100 });
  assert.deepEqual(view(s), []);
  // Figures and other status words leave it; the service's answer ends it.
  s = run(s, [chunk("usage", ""), chunk("status", "plan")]);
  assert.equal(s.runs[0].retry?.attempt, 2);
  s = run(s, [chunk("text", "hello")]);
  assert.equal(s.runs[0].retry, undefined);
  assert.deepEqual(view(s), ["text:hello"]);
});

test("events of another thread and events that show nothing leave the state as it is", () => {
  const s = run(initialState(T), streamed);
  const ignored: ThreadEvent[] = [
    ev("agent_output_chunk", { invocationId: INV, chunk: "x", chunkType: "text", agentId: AGENT, agentName: "开发" }, OTHER),
    ev("agent_message", { messageId: "m9", agentId: AGENT, content: "x", contentBlocks: storedBlocks }, OTHER),
    ev("human_task_completed", { invocationId: INV }, ""),
    ev("invocation_full_prompt", { invocationId: INV, fullPrompt: "..." }),
    ev("queue_updated", { action: "enqueued", enqueued: [AGENT] }),
  ];
  for (const e of ignored) assert.deepEqual(applyEvent(s, e), s, e.type);
});

test("a reply without blocks closes its agent's run, and the status after it adds no empty run", () => {
  const s = run(initialState(T), [
    status("running"),
    chunk("text", "好"),
    ev("agent_message", { messageId: "m-plain", agentId: AGENT, content: "好", contentBlocks: null, agentName: "开发" }),
    status("completed"),
  ]);
  assert.equal(s.runs.length, 0);
  assert.deepEqual(
    s.messages.map((m) => [m.id, m.content]),
    [["m-plain", "好"]],
  );
});

test("a new run reusing an earlier reply's tool call id is not taken for that reply", () => {
  const earlier: Message = { id: "m-old", role: "agent", agentId: AGENT, content: "", contentBlocks: storedBlocks, ts: clock };
  const next = "00000300-aaaa-4bbb-8ccc-000000000005";
  const s = run(applyPage(initialState(T), [earlier], false), [
    ev("agent_output_chunk", { invocationId: next, chunk: "再来", chunkType: "text", agentId: AGENT, agentName: "开发" }),
    ev("agent_output_chunk", { invocationId: next, chunk: "", chunkType: "tool_use", toolName: "Read", toolId: "t1", agentId: AGENT, agentName: "开发" }),
    ev("agent_output_chunk", { invocationId: next, chunk: "！", chunkType: "text", agentId: AGENT, agentName: "开发" }),
  ]);
  assert.deepEqual(
    s.runs.map((r) => r.blocks.map(blockLine)),
    [["text:再来", "tool:Read:streaming:", "text:！"]],
  );
  // A reply of tool calls alone is still matched by its tool ids.
  const toolsOnly = { ...earlier, id: "m-tools", contentBlocks: [{ id: "tool-t9", type: "tool_use", toolId: "t9" }] };
  const t = run(initialState(T), [ev("agent_output_chunk", { invocationId: next, chunk: "", chunkType: "tool_use", toolId: "t9", agentId: AGENT, agentName: "开发" })]);
  assert.equal(applyPage(t, [toolsOnly], false).runs.length, 0);
});

test("a run whose ending waits for the store runs no more, live or after a reconnect, until its status lands", () => {
  const waiting = ev("ending_waits", { invocationId: INV, waits: true });
  const stored = ev("ending_waits", { invocationId: INV, waits: false });
  const restore = (waits: boolean) =>
    ev("agent_state_restore", {
      runningAgents: [{ invocationId: INV, agentId: AGENT, agentName: "开发", accumulatedOutput: "", status: "running", ...(waits && { endingWaits: true }) }],
    });
  const record = ev("invocation_recovery", { invocationId: INV, agentId: AGENT, agentName: "开发", status: "running", contentBlocks: null });
  const cases: [string, ThreadEvent[], { live: boolean; endingWaits: boolean | undefined }][] = [
    ["watched: the event ends it", [chunk("text", "hi"), waiting], { live: false, endingWaits: true }],
    ["watched, then the socket came back", [chunk("text", "hi"), waiting, restore(true), record], { live: false, endingWaits: true }],
    ["a fresh page's restore", [restore(true), record], { live: false, endingWaits: true }],
    ["stored: still not running, its status to follow", [chunk("text", "hi"), waiting, stored], { live: false, endingWaits: false }],
    ["a run going on is live", [restore(false), record], { live: true, endingWaits: false }],
  ];
  for (const [name, events, want] of cases) {
    const r = run(initialState(T), events).runs.find((x) => x.invocationId === INV);
    assert.ok(r, name);
    assert.deepEqual({ live: r.live, endingWaits: r.endingWaits }, want, name);
  }
  // Once stored, the status closes it as any run.
  const done = run(initialState(T), [chunk("text", "hi"), waiting, stored, status("failed")]).runs[0];
  assert.equal(done.status, "failed");
  // An event for a run the page never showed makes none up.
  assert.deepEqual(run(initialState(T), [waiting]).runs, []);
});
