// A thread's invocations as the conversation shows them: the stored reply of
// each finished run carries that run's tokens and cost, and a run that left
// no reply (cancelled, failed, cut off by a server restart) stands where its
// reply would be, with its status and what the server recorded about it.
//
// Pure functions over the invocation list the API gives, newest first.
import { isEnded, messageMatchesRun, type Message, type Run, type ThreadState } from "./merge.js";
import type { ContentBlock, ServiceRetry, Usage } from "./wire.js";

export interface Invocation {
  id: string;
  agentConfigId: string;
  agentName: string;
  role: string;
  status: string;
  input: string;
  output?: string;
  createdAt: string;
  startedAt?: string;
  completedAt?: string;
  inputTokens?: number;
  outputTokens?: number;
  cacheReadTokens?: number;
  cacheCreationTokens?: number;
  costUsd?: number;
  durationMs?: number;
  // The run's process is gone and its ending waits for the server's store
  // (kept at a stop, or refused since): its stored status is not its last.
  endingWaits?: boolean;
}

const STATUS_TEXT: Record<string, string> = {
  started: "已启动",
  running: "运行中",
  completed: "已完成",
  failed: "失败",
  cancelled: "已取消",
  interrupted: "已中断",
};

// A run whose ending waits for the store reads so, not as running: nothing
// runs it any more.
export const ENDING_WAITS_TEXT = "已结束，结果待保存";
export const ENDING_WAITS_NOTE = "这次运行已经结束，服务器还没能保存它的结果；保存后这里显示它最终的状态。";

// Whether the run's ending waits for the store: a stored final status is
// its last word, whatever an older answer said.
export function endingWaits(run: { status: string; endingWaits?: boolean }): boolean {
  return !!run.endingWaits && !isEnded(run.status);
}

// A run's status in the page's words.
export function statusText(status: string, waits = false): string {
  if (waits && !isEnded(status)) return ENDING_WAITS_TEXT;
  return STATUS_TEXT[status] ?? status;
}

export function usageOf(inv: Invocation): Usage | null {
  const u: Usage = {
    inputTokens: inv.inputTokens ?? 0,
    outputTokens: inv.outputTokens ?? 0,
    cacheReadTokens: inv.cacheReadTokens ?? 0,
    cacheCreationTokens: inv.cacheCreationTokens ?? 0,
    costUsd: inv.costUsd ?? 0,
    durationMs: inv.durationMs,
  };
  return u.inputTokens || u.outputTokens || u.costUsd ? u : null;
}

export function totals(list: Invocation[]): Usage {
  const sum: Usage = { inputTokens: 0, outputTokens: 0, cacheReadTokens: 0, cacheCreationTokens: 0, costUsd: 0 };
  for (const inv of list) {
    sum.inputTokens += inv.inputTokens ?? 0;
    sum.outputTokens += inv.outputTokens ?? 0;
    sum.cacheReadTokens! += inv.cacheReadTokens ?? 0;
    sum.cacheCreationTokens! += inv.cacheCreationTokens ?? 0;
    sum.costUsd += inv.costUsd ?? 0;
  }
  return sum;
}

// The invocation as a run with no blocks of its own: what a page knows of a
// run it did not watch stream.
export function asRun(inv: Invocation): Run {
  return {
    invocationId: inv.id,
    agentId: inv.agentConfigId,
    agentName: inv.agentName,
    role: inv.role,
    status: inv.status,
    live: false,
    blocks: [],
    usage: null,
  };
}

const ms = (t?: string) => (t ? Date.parse(t) : NaN);

// The invocation whose reply message m is: the one whose mark its blocks
// carry, or, for a reply without marks, the agent's run that ended closest
// before the message was written.
export function invocationOf(m: Message, list: Invocation[]): Invocation | null {
  if (m.role !== "agent") return null;
  const marked = list.find((inv) => messageMatchesRun(m, asRun(inv)));
  if (marked) return marked;
  let best: Invocation | null = null;
  for (const inv of list) {
    if (inv.agentConfigId !== m.agentId || inv.status !== "completed") continue;
    const started = ms(inv.startedAt ?? inv.createdAt);
    if (!(started <= m.ts)) continue;
    if (!best || started > ms(best.startedAt ?? best.createdAt)) best = inv;
  }
  return best;
}

export type Item =
  | { kind: "message"; message: Message; index: number; usage: Usage | null }
  | { kind: "ended"; invocation: Invocation; run: Run | null; reply: Message | null }
  | { kind: "run"; run: Run };

const ENDED_WITHOUT_REPLY = new Set(["cancelled", "interrupted", "failed"]);

// A run that ended without a reply of its own but with a note (cut off by a
// restart, failed), or whose kept text says how it ended, whose streamed
// text the server kept as a message: the
// message is that run's text, shown inside the run's box, not as a reply
// the agent went on to give.
function keptText(inv: Invocation): boolean {
  return ENDED_WITHOUT_REPLY.has(inv.status) && !!inv.output;
}

// What the conversation shows, in order: the stored messages, each run that
// ended without a reply, or whose ending waits for the store, at the time
// it started (a run this page watched keeps its streamed blocks, a run
// whose text was kept holds that text), then the runs still going or not
// yet listed.
export function timeline(s: ThreadState, list: Invocation[]): Item[] {
  const replyOf = new Map<string, Invocation>();
  const kept = new Map<string, Message>();
  const items: { ts: number; item: Item }[] = [];
  s.messages.forEach((m, index) => {
    const inv = invocationOf(m, list);
    if (inv) replyOf.set(inv.id, inv);
    if (inv && (keptText(inv) || (!!m.runStatus && ENDED_WITHOUT_REPLY.has(inv.status))) && !kept.has(inv.id)) {
      kept.set(inv.id, m);
      return;
    }
    items.push({ ts: m.ts, item: { kind: "message", message: m, index, usage: inv ? usageOf(inv) : null } });
  });
  const oldest = s.messages.length > 0 ? s.messages[0].ts : -Infinity;
  const placed = new Set<string>();
  for (const inv of list) {
    if (!(ENDED_WITHOUT_REPLY.has(inv.status) || endingWaits(inv)) || (replyOf.has(inv.id) && !kept.has(inv.id))) continue;
    const run = s.runs.find((r) => r.invocationId === inv.id) ?? null;
    if (run?.live) continue;
    const reply = kept.get(inv.id) ?? null;
    let ts = ms(inv.startedAt ?? inv.createdAt);
    // Older than the loaded page: it shows when its page is loaded, unless
    // its kept text is on this page.
    if (!(ts >= oldest) && s.hasMore) {
      if (!reply) continue;
      ts = reply.ts;
    }
    placed.add(inv.id);
    items.push({ ts: Number.isNaN(ts) ? Infinity : ts, item: { kind: "ended", invocation: inv, run, reply } });
  }
  // A stable sort keeps messages of equal time in their order.
  items.sort((a, b) => a.ts - b.ts);
  const out = items.map((x) => x.item);
  for (const r of s.runs) if (!placed.has(r.invocationId)) out.push({ kind: "run", run: r });
  return out;
}

// The ended runs the conversation shows with no reply message of their own:
// their blocks are read from the run itself, once it has its last status.
export function runsWithoutReply(items: Item[]): string[] {
  return items.flatMap((it) => (it.kind === "ended" && !it.reply && isEnded(it.invocation.status) ? [it.invocation.id] : []));
}

// The server ends a stopped run's waiting question just after it stores the
// run's status: blocks read in between still show it waiting, and are read
// again.
export function questionStillOpen(blocks: ContentBlock[]): boolean {
  return blocks.some((b) => b.type === "question" && b.status === "waiting_user_input");
}

// The classes a failure report names, in the page's words.
const ERROR_CLASS: Record<string, string> = {
  cli_start_failed: "无法启动 CLI",
  cli_exited: "CLI 运行失败",
  cli_login: "CLI 未登录",
  cli_timeout: "长时间没有输出，已被服务器停止",
  cli_no_handshake: "CLI 没有按 OpenCode（ACP）协议应答",
  usage_limit: "CLI 的用量已到上限",
  api_rate_limited: "模型服务暂时限制了请求频率（不是用量上限）",
  api_overloaded: "模型服务暂时过载或出错（不是配置错误）",
  cli_slow_start: "CLI 启动后没有及时应答",
  max_turns: "CLI 的轮数用完了",
  session_error: "会话恢复失败",
  api_error: "API 调用失败",
  context_overflow: "上下文过长",
  permission_error: "权限不足",
  unknown: "未归类的错误",
};

// A live run's retry of a failed call to the model's service: why (by the
// service's status), and which try of how many.
export function retryText(r: ServiceRetry): string {
  const why =
    r.status === 429
      ? "模型服务暂时限制了请求频率"
      : r.status === 529 || (r.status >= 500 && r.status <= 599)
        ? "模型服务暂时过载或出错"
        : r.status === 0
          ? "没有连上模型服务"
          : "模型服务的调用失败";
  const status = r.status !== 0 ? `（HTTP ${r.status}）` : "";
  const of = r.maxRetries > 0 ? `/${r.maxRetries}` : "";
  return `${why}${status}，CLI 正在第 ${r.attempt}${of} 次重试`;
}

// The server's own words in a failure, each with the page's. What a CLI
// wrote itself (after "CLI error: ") is never rewritten.
const SYSTEM_WORDS: [RegExp, string][] = [
  [/adapter execution failed: /g, ""],
  [/CLI execution failed: /g, ""],
  [/CLI output unreadable: /g, "读不懂 CLI 的输出："],
  [/failed to start (?:command|CLI process): /gi, "无法启动 CLI："],
  [/fork\/exec (\S+?): ([^\n]*)/g, "无法运行 $1（$2）"],
  // The stale-agent sweep's reason, the same text in every report.
  [/\bagent inactive for timeout, no output activity\b/g, "Agent 长时间没有任何输出，服务器已停止这次执行"],
  // An OpenCode CLI that never answers its opening handshake.
  [/ACP: initialize handshake failed: /g, "OpenCode 的握手（initialize）没有完成："],
  [/ACP: session\/new failed: /g, "OpenCode 没有建立会话（session/new）："],
  [/(\S+) did not answer as OpenCode \(ACP\) within (\S+)/g, "$1 在 $2 内没有按 OpenCode（ACP）协议应答"],
  [/(\S+) ended without answering as OpenCode \(ACP\)/g, "$1 没有按 OpenCode（ACP）协议应答就结束了"],
  [/ACP request (\S+) timed out: context canceled/g, "运行已停止，没有等到 OpenCode 对 $1 的回应"],
  [/ACP request (\S+) timed out: context deadline exceeded/g, "OpenCode 在时限内没有回应 $1"],
  [/ACP request (\S+) timed out: no response within ([^\n]+)/g, "OpenCode 在 $2 内没有回应 $1"],
  [/ACP request (\S+) timed out/g, "OpenCode 没有及时回应 $1"],
  [/ACP request (\S+) failed: agent output ended/g, "OpenCode 没有回应 $1 就结束了输出"],
  [/\bexit status (-?\d+)/g, "退出码 $1"],
  [/\bsignal: killed\b/g, "被强制结束（SIGKILL）"],
  [/\bsignal: terminated\b/g, "被终止（SIGTERM）"],
  [/\bsignal: ([\w ]+)/g, "被信号结束（$1）"],
  [/\bcontext canceled\b/g, "运行已停止"],
  [/\bcontext deadline exceeded\b/g, "超过了时限"],
  [/no such file or directory/gi, "没有这个文件"],
  [/permission denied/gi, "没有权限"],
];

const CLI_OWN = "CLI error: ";
// The label under which a text the page put in its own words is shown as
// the server wrote it.
export const RAW_LABEL = "原文：";

// The server's words of `text` in the page's; the CLI's own words kept.
export function pageWords(text: string): string {
  const at = text.indexOf(CLI_OWN);
  const ours = SYSTEM_WORDS.reduce((t, [re, to]) => t.replace(re, to), at < 0 ? text : text.slice(0, at).replace(/; $/, ""));
  if (at < 0) return ours;
  return `${ours ? `${ours}\n` : ""}CLI 的输出：${text.slice(at + CLI_OWN.length)}`;
}

// The page's words, then the server's text under its label when the two
// differ: what a person reports or searches for is the server's text.
function withRaw(text: string): string {
  const words = pageWords(text);
  return words === text ? text : `${words}\n${RAW_LABEL}${text.trimEnd()}`;
}

// A failure report's lines in the page's words: its class, the error (with
// the server's text under it) and the CLI's exit status, and the
// suggestions that repeat them. The lines a CLI wrote (indented under a
// suggestion) and the diagnostics stay as they are.
function reportInPageWords(report: string): string {
  let suggestions = false;
  return report
    .split("\n")
    .map((line) => {
      if (line === "建议:") suggestions = true;
      else if (line === "" || !line.startsWith("- ")) suggestions = suggestions && line === "";
      const labelled = /^(错误类型|错误详情|退出状态): (.*)$/.exec(line);
      if (labelled) {
        const [, label, value] = labelled;
        if (label === "错误类型") return `错误类型：${ERROR_CLASS[value] ?? value}`;
        if (label === "错误详情") return `错误详情：${withRaw(value)}`;
        return `CLI 的退出状态：${pageWords(value)}`;
      }
      return suggestions && line.startsWith("- ") ? pageWords(line) : line;
    })
    .join("\n");
}

// What the server answered to a failed connection test (连接测试), in the
// page's words, and the server's text when the words differ from it. The
// server's texts are fixed; what the CLI printed is shown as it is.
export function connectionFailure(message: string): { words: string; raw: string | null } {
  const claude = /^claude CLI test failed: ([\s\S]*?), output: ([\s\S]*)$/.exec(message);
  let words: string;
  if (claude) {
    const output = claude[2].trim();
    words = `Claude CLI 测试失败：${pageWords(claude[1])}${output ? `；它的输出：${output}` : "，它没有任何输出"}`;
  } else if (message === "claude CLI returned empty response") {
    words = "Claude CLI 运行了，但回应为空";
  } else if (message === "unsupported agent type") {
    words = "服务器不支持这个基础 Agent 的类型";
  } else if (message.startsWith("failed to find base agent")) {
    words = "找不到这个基础 Agent";
  } else {
    const acp = /^ACP: health check (start failed|initialize failed|stdin pipe|stdout pipe): ([\s\S]*)$/.exec(message);
    const step: Record<string, string> = {
      "start failed": "无法启动 OpenCode CLI",
      "initialize failed": "OpenCode CLI 没有完成握手（initialize）",
      "stdin pipe": "无法连接 OpenCode CLI 的输入",
      "stdout pipe": "无法连接 OpenCode CLI 的输出",
    };
    words = acp ? `${step[acp[1]]}：${pageWords(acp[2].replace(/^ACP request initialize failed: /, ""))}` : pageWords(message);
  }
  return { words, raw: words === message ? null : message };
}

// A failed run's note in the reader's words: the server's failure report
// with its own words put in the page's (an agent that ended without a
// reply, with its last lines if it wrote any, among them), the words of the
// CLI kept as they are.
export function failureText(note: string): string {
  const silent = "the agent ended without a reply";
  if (note.startsWith("执行失败\n")) return reportInPageWords(note);
  if (!note.startsWith(silent)) return withRaw(note);
  const rest = note.slice(silent.length);
  if (rest === "; it wrote nothing") return "Agent 已结束，但没有回复，也没有任何输出。";
  const lines = "; its last lines:";
  if (rest.startsWith(lines)) return `Agent 已结束，但没有回复。它最后输出的几行：${rest.slice(lines.length)}`;
  return rest === "" ? "Agent 已结束，但没有回复。" : note;
}
