// The conversation rebuilt from stored data after a reload: who wrote each
// reply, what each run cost, where a run that left no reply stands, and when
// the "load older" button goes.
import { test } from "node:test";
import assert from "node:assert/strict";
import { applyHistory, applyPage, applyEvent, initialState, messageFromApi, type Message } from "../src/merge.js";
import {
  connectionFailure,
  ENDING_WAITS_TEXT,
  endingWaits,
  failureText,
  retryText,
  runsWithoutReply,
  statusText,
  timeline,
  totals,
  type Invocation,
} from "../src/invocations.js";
import { readRawMessage, type ServiceRetry } from "../src/wire.js";

const T = "6f1c2a10-0000-4000-8000-000000000001";
const AGENT = "a0000000-0000-4000-8000-00000000000a";
const INV1 = "00000102-aaaa-4bbb-8ccc-000000000001"; // tag 258
const INV2 = "00000103-aaaa-4bbb-8ccc-000000000002"; // tag 259
const INV3 = "00000104-aaaa-4bbb-8ccc-000000000003";

const raw = (id: string, role: string, at: string, extra: Record<string, unknown> = {}) => ({
  id,
  threadId: T,
  role,
  content: id,
  createdAt: `2026-01-01T00:00:${at}Z`,
  ...extra,
});
const inv = (id: string, status: string, at: string, extra: Partial<Invocation> = {}): Invocation => ({
  id,
  agentConfigId: AGENT,
  agentName: "写手",
  role: "writer",
  status,
  input: "",
  createdAt: `2026-01-01T00:00:${at}Z`,
  startedAt: `2026-01-01T00:00:${at}Z`,
  ...extra,
});

const page: Message[] = [
  raw("u1", "user", "01", { agentId: "测试员" }),
  raw("a1", "agent", "05", {
    agentId: AGENT,
    metadata: { agentName: "写手", agentRole: "writer" },
    contentBlocks: [{ id: "text-258-1", type: "text", content: "好" }],
  }),
  raw("u2", "user", "10"),
  raw("u3", "user", "20"),
  raw("u4", "user", "30"),
].map((r) => messageFromApi(readRawMessage(r)));

const list: Invocation[] = [
  inv(INV3, "failed", "31", { output: "exit status 1", inputTokens: 1, outputTokens: 0 }),
  inv(INV2, "interrupted", "21", { output: "Agent process terminated unexpectedly" }),
  inv(INV1, "completed", "02", { inputTokens: 100, outputTokens: 20, costUsd: 0.5 }),
  inv("00000105-aaaa-4bbb-8ccc-000000000004", "cancelled", "11", { inputTokens: 3, outputTokens: 4, costUsd: 0.25 }),
];

test("a reloaded thread: names from metadata, usage per reply, runs without a reply where they ran, and totals", () => {
  const s = applyPage(initialState(T), page, false);
  const items = timeline(s, list);
  const shape = items.map((it) =>
    it.kind === "message"
      ? `${it.message.id}${it.message.agentName ? `(${it.message.agentName})` : ""}${it.usage ? ` ${it.usage.inputTokens}/${it.usage.outputTokens}` : ""}`
      : it.kind === "ended"
        ? `[${it.invocation.status}${it.invocation.output ? `: ${it.invocation.output}` : ""}]`
        : `run ${it.run.invocationId}`,
  );
  assert.deepEqual(shape, [
    "u1",
    "a1(写手) 100/20",
    "u2",
    "[cancelled]",
    "u3",
    "[interrupted: Agent process terminated unexpectedly]",
    "u4",
    "[failed: exit status 1]",
  ]);
  assert.deepEqual(totals(list), { inputTokens: 104, outputTokens: 24, cacheReadTokens: 0, cacheCreationTokens: 0, costUsd: 0.75 });
});

test("a run the page watched stands once, in its place, and a live one stays at the end", () => {
  let s = applyPage(initialState(T), page, false);
  const status = (id: string, st: string) =>
    applyEvent(s, { type: "agent_status", threadId: T, timestamp: Date.parse("2026-01-01T00:00:40Z"), payload: { invocationId: id, status: st, role: "writer", agentId: AGENT, agentName: "写手" } });
  s = status("00000105-aaaa-4bbb-8ccc-000000000004", "cancelled");
  s = status("00000106-aaaa-4bbb-8ccc-000000000005", "running");
  const items = timeline(s, list);
  const ids = items.filter((it) => it.kind !== "message").map((it) => (it.kind === "ended" ? `${it.invocation.status}${it.run ? "+blocks" : ""}` : it.run.status));
  assert.deepEqual(ids, ["cancelled+blocks", "interrupted", "failed", "running"]);
});

test("a run whose ending waits for the store stands in its place, reads so, and reads its last status once stored", () => {
  const WAITS = "00000108-aaaa-4bbb-8ccc-000000000008";
  let s = applyPage(initialState(T), page, false);
  // The page watched it stream; the restart left it with no process.
  s = applyEvent(s, { type: "agent_status", threadId: T, timestamp: Date.parse("2026-01-01T00:00:25Z"), payload: { invocationId: WAITS, status: "running", role: "writer", agentId: AGENT, agentName: "写手" } });
  s = applyEvent(s, { type: "agent_state_restore", threadId: T, timestamp: Date.parse("2026-01-01T00:01:00Z"), payload: { runningAgents: [] } });
  const shown = (l: Invocation[]) =>
    timeline(s, l).flatMap((it) =>
      it.kind === "message" ? [it.message.id] : it.kind === "ended" ? [`[${statusText(it.invocation.status, endingWaits(it.invocation))}]`] : [`run ${statusText(it.run.status)}`],
    );
  const cases: { name: string; run: Invocation; want: string[]; readsBlocks: boolean }[] = [
    {
      name: "its ending waits",
      run: inv(WAITS, "running", "25", { endingWaits: true }),
      want: ["u1", "a1", "u2", "u3", `[${ENDING_WAITS_TEXT}]`, "u4"],
      readsBlocks: false,
    },
    { name: "still running", run: inv(WAITS, "running", "25"), want: ["u1", "a1", "u2", "u3", "u4", "run 运行中"], readsBlocks: false },
    // An answer read before the store took it cannot outlast the status.
    {
      name: "stored interrupted",
      run: inv(WAITS, "interrupted", "25", { endingWaits: true }),
      want: ["u1", "a1", "u2", "u3", "[已中断]", "u4"],
      readsBlocks: true,
    },
  ];
  for (const c of cases) {
    assert.deepEqual(shown([c.run]), c.want, c.name);
    assert.equal(runsWithoutReply(timeline(s, [c.run])).includes(WAITS), c.readsBlocks, c.name);
  }
  assert.equal(statusText("running", true), "已结束，结果待保存");
  assert.equal(statusText("completed", true), "已完成");
});

test("an ended run older than the loaded page waits for its page", () => {
  const s = applyPage(initialState(T), page.slice(2), true);
  const statuses = timeline(s, list).flatMap((it) => (it.kind === "ended" ? [it.invocation.status] : []));
  assert.deepEqual(statuses, ["cancelled", "interrupted", "failed"]);
  const early = [inv("00000107-aaaa-4bbb-8ccc-000000000007", "cancelled", "00")];
  assert.deepEqual(timeline(s, early).filter((it) => it.kind === "ended"), []);
});

test("the history route says more for every full page: an empty page ends it", () => {
  let s = applyPage(initialState(T), page.slice(2), true);
  s = applyHistory(s, page.slice(0, 2), true);
  assert.equal(s.hasMore, true);
  s = applyHistory(s, [], true);
  assert.equal(s.hasMore, false);
  assert.equal(s.messages.length, page.length);
});

test("a run whose streamed text the server kept as a message is one box, in its place, holding that text", () => {
  // Runs cut off by a restart and runs that failed partway: the kept text
  // is written when the run ends, after the person's later messages.
  const kept = (id: string, tag: number, at: string, text: string) =>
    raw(id, "agent", at, {
      agentId: AGENT,
      content: text,
      metadata: { agentName: "写手", agentRole: "writer" },
      contentBlocks: [{ id: `text-${tag}-9`, type: "text", content: text }],
    });
  const msgs = [
    ...page,
    raw("k2", "agent", "50", { ...kept("k2", 259, "50", "写到一半") }),
    raw("k3", "agent", "51", { ...kept("k3", 260, "51", "失败前的文字") }),
  ].map((r) => messageFromApi(readRawMessage(r)));
  const s = applyPage(initialState(T), msgs, false);
  const shape = timeline(s, list).map((it) =>
    it.kind === "message"
      ? it.message.id
      : it.kind === "ended"
        ? `[${it.invocation.status}${it.reply ? ` holding ${it.reply.id}` : ""}]`
        : `run ${it.run.invocationId}`,
  );
  assert.deepEqual(shape, ["u1", "a1", "u2", "[cancelled]", "u3", "[interrupted holding k2]", "u4", "[failed holding k3]"]);
  // A run that ended so without a note (a question's wait) keeps its reply.
  const quiet = list.map((i) => (i.id === INV2 ? { ...i, output: "" } : i));
  assert.ok(timeline(s, quiet).some((it) => it.kind === "message" && it.message.id === "k2"));
});

test("notes the server writes and the text of a run that did not complete read as what they are", () => {
  const read = (r: Record<string, unknown>) => messageFromApi(readRawMessage(r));
  const notes = [
    read(raw("n1", "agent", "40", { agentId: AGENT, metadata: { agentName: "写手", notice: "handoff_refused" } })),
    read(raw("n2", "agent", "41", { agentId: AGENT, metadata: { agentName: "写手", handoffFailed: AGENT } })),
    read(raw("n3", "agent", "42", { agentId: AGENT, metadata: { notice: "not_answered" } })),
    read(raw("n4", "agent", "43", { agentId: AGENT, metadata: { agentName: "写手" } })),
  ];
  assert.deepEqual(
    notes.map((m) => m.notice ?? null),
    ["handoff_refused", "handoff_failed", "not_answered", null],
  );
  // A cancelled run that recorded no note: its kept text, marked as such,
  // stands in the run's box and not as a reply.
  const kept = read(
    raw("k1", "agent", "51", {
      agentId: AGENT,
      metadata: { agentName: "写手", runStatus: "cancelled" },
      contentBlocks: [{ id: "text-258-9", type: "text", content: "写到一半" }],
    }),
  );
  assert.equal(kept.runStatus, "cancelled");
  const items = timeline(applyPage(initialState(T), [kept], false), [inv(INV1, "cancelled", "50")]);
  assert.deepEqual(
    items.map((it) => [it.kind, it.kind === "ended" ? it.reply?.id : null]),
    [["ended", "k1"]],
  );
});

test("a failure reads in the page's words, the server's text under its label, the CLI's own words kept", () => {
  const cases: [string, string][] = [
    ["the agent ended without a reply; it wrote nothing", "Agent 已结束，但没有回复，也没有任何输出。"],
    ["the agent ended without a reply; its last lines:\nline 1\nline 2", "Agent 已结束，但没有回复。它最后输出的几行：\nline 1\nline 2"],
    ["the agent ended without a reply", "Agent 已结束，但没有回复。"],
    ["the agent ended without a reply, oddly", "the agent ended without a reply, oddly"],
    // What a CLI wrote stays its own, even where it reads like ours.
    [
      "adapter execution failed: CLI error: exit status 2 in fork/exec x: y",
      "CLI 的输出：exit status 2 in fork/exec x: y\n原文：adapter execution failed: CLI error: exit status 2 in fork/exec x: y",
    ],
    ["adapter execution failed: CLI execution failed: signal: killed", "被强制结束（SIGKILL）\n原文：adapter execution failed: CLI execution failed: signal: killed"],
    [
      "failed to start command: fork/exec /opt/claude: no such file or directory",
      "无法启动 CLI：无法运行 /opt/claude（没有这个文件）\n原文：failed to start command: fork/exec /opt/claude: no such file or directory",
    ],
    [
      "adapter execution failed: ACP request session/prompt timed out: context canceled",
      "运行已停止，没有等到 OpenCode 对 session/prompt 的回应\n原文：adapter execution failed: ACP request session/prompt timed out: context canceled",
    ],
    // The sweep's reason, as the sweep stores it before the run's report.
    [
      "agent inactive for timeout, no output activity",
      "Agent 长时间没有任何输出，服务器已停止这次执行\n原文：agent inactive for timeout, no output activity",
    ],
    // Words the page does not know stay as they are, once.
    ["something odd", "something odd"],
    [
      "执行失败\n\n错误类型: cli_exited\n\n错误详情: adapter execution failed: CLI execution failed: exit status 1\n退出状态: exit status 1\n\n" +
        "诊断信息:\n- 工作目录: /w\n\n建议:\n- Agent 的命令行工具（CLI）运行失败，退出状态：exit status 1\n- 请按它的输出检查\n\n详细信息请查看 server.log\n",
      "执行失败\n\n错误类型：CLI 运行失败\n\n错误详情：退出码 1\n原文：adapter execution failed: CLI execution failed: exit status 1\nCLI 的退出状态：退出码 1\n\n" +
        "诊断信息:\n- 工作目录: /w\n\n建议:\n- Agent 的命令行工具（CLI）运行失败，退出状态：退出码 1\n- 请按它的输出检查\n\n详细信息请查看 server.log\n",
    ],
    [
      "执行失败\n\n错误类型: cli_exited\n\n错误详情: adapter execution failed: CLI error: boom: exit status 9\n\n建议:\n" +
        "- Agent 的命令行工具（CLI）运行失败，它最后输出的几行：\n  boom: exit status 9\n",
      "执行失败\n\n错误类型：CLI 运行失败\n\n错误详情：CLI 的输出：boom: exit status 9\n原文：adapter execution failed: CLI error: boom: exit status 9\n\n建议:\n" +
        "- Agent 的命令行工具（CLI）运行失败，它最后输出的几行：\n  boom: exit status 9\n",
    ],
    [
      "执行失败\n\n错误类型: cli_login\n\n错误详情: adapter execution failed: CLI error: Not logged in · Please run /login\n",
      "执行失败\n\n错误类型：CLI 未登录\n\n错误详情：CLI 的输出：Not logged in · Please run /login\n原文：adapter execution failed: CLI error: Not logged in · Please run /login\n",
    ],
    // The sweep's report, and an OpenCode that never answered its handshake.
    [
      "执行失败\n\n错误类型: cli_timeout\n\n错误详情: agent inactive for timeout, no output activity\n",
      "执行失败\n\n错误类型：长时间没有输出，已被服务器停止\n\n错误详情：Agent 长时间没有任何输出，服务器已停止这次执行\n原文：agent inactive for timeout, no output activity\n",
    ],
    [
      "执行失败\n\n错误类型: cli_slow_start\n\n错误详情: adapter execution failed: ACP: initialize handshake failed: /usr/bin/opencode did not answer as OpenCode (ACP) within 30s; CLI error: warming up\n",
      "执行失败\n\n错误类型：CLI 启动后没有及时应答\n\n错误详情：OpenCode 的握手（initialize）没有完成：/usr/bin/opencode 在 30s 内没有按 OpenCode（ACP）协议应答\nCLI 的输出：warming up\n" +
        "原文：adapter execution failed: ACP: initialize handshake failed: /usr/bin/opencode did not answer as OpenCode (ACP) within 30s; CLI error: warming up\n",
    ],
    [
      "执行失败\n\n错误类型: usage_limit\n\n错误详情: adapter execution failed: CLI error: Session limit reached ∙ resets 5pm\n",
      "执行失败\n\n错误类型：CLI 的用量已到上限\n\n错误详情：CLI 的输出：Session limit reached ∙ resets 5pm\n原文：adapter execution failed: CLI error: Session limit reached ∙ resets 5pm\n",
    ],
    // A service that limits requests, or is overloaded, for a while: told
    // apart from a configuration that is wrong.
    [
      "执行失败\n\n错误类型: api_rate_limited\n\n错误详情: adapter execution failed: CLI error: API Error: Request rejected (429) · slow down\n",
      "执行失败\n\n错误类型：模型服务暂时限制了请求频率（不是用量上限）\n\n错误详情：CLI 的输出：API Error: Request rejected (429) · slow down\n原文：adapter execution failed: CLI error: API Error: Request rejected (429) · slow down\n",
    ],
    [
      "执行失败\n\n错误类型: api_overloaded\n\n错误详情: adapter execution failed: CLI error: API Error: 529 Overloaded.\n",
      "执行失败\n\n错误类型：模型服务暂时过载或出错（不是配置错误）\n\n错误详情：CLI 的输出：API Error: 529 Overloaded.\n原文：adapter execution failed: CLI error: API Error: 529 Overloaded.\n",
    ],
  ];
  for (const [note, shown] of cases) assert.equal(failureText(note), shown, note);
});

test("a live run's retry of the service says why, by its status, and which try", () => {
  const cases: [ServiceRetry, string][] = [
    [{ attempt: 3, maxRetries: 10, status: 429, error: "rate_limit", delayMs: 2000 }, "模型服务暂时限制了请求频率（HTTP 429），CLI 正在第 3/10 次重试"],
    [{ attempt: 1, maxRetries: 10, status: 529, error: "overloaded", delayMs: 500 }, "模型服务暂时过载或出错（HTTP 529），CLI 正在第 1/10 次重试"],
    [{ attempt: 2, maxRetries: 10, status: 503, error: "server_error", delayMs: 500 }, "模型服务暂时过载或出错（HTTP 503），CLI 正在第 2/10 次重试"],
    [{ attempt: 1, maxRetries: 0, status: 0, error: "unknown", delayMs: 500 }, "没有连上模型服务，CLI 正在第 1 次重试"],
    [{ attempt: 4, maxRetries: 10, status: 401, error: "authentication_failed", delayMs: 500 }, "模型服务的调用失败（HTTP 401），CLI 正在第 4/10 次重试"],
  ];
  for (const [retry, text] of cases) assert.equal(retryText(retry), text);
});

test("a failed connection test reads in the page's words, the server's text kept beside", () => {
  const cases: [string, string, boolean][] = [
    [
      "claude CLI test failed: exit status 1, output: Not logged in · Please run /login",
      "Claude CLI 测试失败：退出码 1；它的输出：Not logged in · Please run /login",
      true,
    ],
    ["claude CLI test failed: context deadline exceeded, output: ", "Claude CLI 测试失败：超过了时限，它没有任何输出", true],
    ["claude CLI returned empty response", "Claude CLI 运行了，但回应为空", true],
    ["unsupported agent type", "服务器不支持这个基础 Agent 的类型", true],
    [
      "ACP: health check initialize failed: ACP request initialize timed out: context deadline exceeded",
      "OpenCode CLI 没有完成握手（initialize）：OpenCode 在时限内没有回应 initialize",
      true,
    ],
    [
      "ACP: health check initialize failed: ACP request initialize failed: CLI（/bin/true）没有任何回应：它不像是 OpenCode 命令行工具",
      "OpenCode CLI 没有完成握手（initialize）：CLI（/bin/true）没有任何回应：它不像是 OpenCode 命令行工具",
      true,
    ],
    [
      "ACP: health check start failed: fork/exec /opt/opencode: no such file or directory",
      "无法启动 OpenCode CLI：无法运行 /opt/opencode（没有这个文件）",
      true,
    ],
    ["无法连接", "无法连接", false],
  ];
  for (const [message, words, raw] of cases) {
    const shown = connectionFailure(message);
    assert.equal(shown.words, words, message);
    assert.equal(shown.raw, raw ? message : null, message);
  }
});
