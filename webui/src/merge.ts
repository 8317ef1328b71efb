// The state of one open thread as the page shows it: stored messages plus the
// agent runs still streaming, built from HTTP pages and WebSocket events.
//
// Everything here is pure: each function takes a state and gives a new one,
// never touching the old. The same event may arrive twice (a snapshot and the
// live stream overlap after a reconnect), so every step merges by message id
// and block id instead of appending blindly. A run's stored reply, the
// "agent_message", is the final word: when it arrives (or a reloaded page
// holds it) it replaces whatever was streamed for that run.
import type {
  AgentMessage,
  AgentStatus,
  ContentBlock,
  OutputChunk,
  QuestionAnswered,
  QuestionEnded,
  QuestionReady,
  RawMessage,
  RecoveryRecord,
  RunningAgent,
  ServiceRetry,
  ThreadEvent,
  Usage,
  UsageUpdate,
} from "./wire.js";

export interface Message {
  id: string;
  threadId?: string;
  role: string; // "user" | "agent" | "system"
  agentId?: string;
  agentName?: string;
  agentRole?: string;
  // A note the server wrote into the thread: "handoff_refused",
  // "handoff_failed" or "not_answered".
  notice?: string;
  // The text of a run that did not complete: "failed", "cancelled" or
  // "interrupted".
  runStatus?: string;
  content: string;
  contentBlocks?: ContentBlock[] | null;
  createdAt?: string;
  ts: number; // creation time in Unix milliseconds, for ordering
}

export interface Run {
  invocationId: string;
  agentId: string;
  agentName: string;
  role: string;
  status: string; // "started" | "running" | "completed" | "failed" | "cancelled" | "interrupted"
  live: boolean; // the server still runs it
  endingWaits?: boolean; // no longer runs, its ending waits for the store (the invocation list says)
  blocks: ContentBlock[];
  usage: Usage | null;
  errorDetails?: string;
  input?: string;
  // The CLI's latest retry of a failed call to the model's service, until
  // the service answers (any chunk but another status or figures).
  retry?: ServiceRetry;
}

export interface ThreadState {
  threadId: string;
  messages: Message[];
  runs: Run[];
  hasMore: boolean;
  // Answers the person sent, by question (answerKey: a tool call id is
  // unique only inside its run).
  answers: Record<string, string>;
  // Questions the server would not take an answer for, with its reason.
  refused: Record<string, string>;
}

const ENDED = new Set(["completed", "failed", "cancelled", "interrupted"]);

export function isEnded(status: string): boolean {
  return ENDED.has(status);
}

export function initialState(threadId: string): ThreadState {
  return { threadId, messages: [], runs: [], hasMore: false, answers: {}, refused: {} };
}

// The server names a run's text and thinking blocks "<type>-<n>-<ms>", n being
// the invocation id's first four bytes as an unsigned number: the part of a
// stored block id that ties it to its run.
export function invocationTag(invocationId: string): string {
  const n = parseInt(invocationId.replace(/-/g, "").slice(0, 8), 16);
  return Number.isNaN(n) ? "" : String(n >>> 0);
}

function messageTs(createdAt: string | undefined, fallback: number): number {
  const t = createdAt ? Date.parse(createdAt) : NaN;
  return Number.isNaN(t) ? fallback : t;
}

// A message record of the HTTP API. A stored agent reply names its agent in
// its metadata.
export function messageFromApi(raw: RawMessage): Message {
  const { agentName, agentRole, runStatus } = raw.metadata;
  const notice = raw.metadata.notice || (raw.metadata.handoffFailed ? "handoff_failed" : "");
  return {
    id: raw.id,
    threadId: raw.threadId,
    role: raw.role,
    agentId: raw.agentId,
    ...(agentName && { agentName }),
    ...(agentRole && { agentRole }),
    ...(notice && { notice }),
    ...(runStatus && { runStatus }),
    content: raw.content,
    contentBlocks: raw.contentBlocks,
    createdAt: raw.createdAt,
    ts: messageTs(raw.createdAt, Date.now()),
  };
}

// Union by id; a later copy of a message replaces the earlier one. Ordered by
// creation time, ties kept in the order given.
function mergeMessages(existing: Message[], incoming: Message[]): Message[] {
  const byId = new Map<string, Message>();
  for (const m of existing) byId.set(m.id, m);
  for (const m of incoming) byId.set(m.id, { ...byId.get(m.id), ...m });
  const list = [...byId.values()];
  const order = new Map<string, number>();
  list.forEach((m, i) => order.set(m.id, i));
  return list.sort((a, b) => a.ts - b.ts || order.get(a.id)! - order.get(b.id)!);
}

// Does stored message m hold the reply of run r? The agent must match, and
// the message must carry the run's mark: a text or thinking id with the run's
// tag or a question naming the invocation. Only a reply of tool calls alone,
// which has neither, is matched by the tool call ids the run made (a tool may
// reuse its ids from run to run).
export function messageMatchesRun(m: Message, r: Run): boolean {
  if (m.role !== "agent" || !r.agentId || m.agentId !== r.agentId) return false;
  const blocks = m.contentBlocks ?? [];
  if (blocks.length === 0) return false;
  const tag = invocationTag(r.invocationId);
  const marked = (b: ContentBlock) => b.id.startsWith("text-") || b.id.startsWith("thinking-") || !!b.invocationId;
  if (blocks.some(marked)) {
    return blocks.some(
      (b) => (tag !== "" && (b.id.startsWith(`text-${tag}-`) || b.id.startsWith(`thinking-${tag}-`))) || b.invocationId === r.invocationId,
    );
  }
  const runTools = new Set(r.blocks.filter((b) => b.toolId).map((b) => b.id));
  return blocks.some((b) => runTools.has(b.id));
}

// Drops the runs whose stored reply the message list already holds.
function settle(s: ThreadState): ThreadState {
  const agentMessages = s.messages.filter((m) => m.role === "agent");
  if (agentMessages.length === 0 || s.runs.length === 0) return s;
  const runs = s.runs.filter((r) => !agentMessages.some((m) => messageMatchesRun(m, r)));
  return runs.length === s.runs.length ? s : { ...s, runs };
}

// The newest page of the thread, loaded on open and on every (re)connect.
export function applyPage(s: ThreadState, page: Message[], hasMore: boolean): ThreadState {
  const hadOlder = s.messages.length > 0 && page.length > 0 && s.messages.some((m) => m.ts < page[0].ts);
  return settle({ ...s, messages: mergeMessages(s.messages, page), hasMore: hadOlder ? s.hasMore : hasMore });
}

// An older page fetched with the history cursor. The server says "more" for
// every full page, so only an empty page shows the start was reached.
export function applyHistory(s: ThreadState, older: Message[], hasMore: boolean): ThreadState {
  return settle({ ...s, messages: mergeMessages(s.messages, older), hasMore: hasMore && older.length > 0 });
}

// A message the server took from this page (the 201 answer of the post).
export function addMessage(s: ThreadState, m: Message): ThreadState {
  return settle({ ...s, messages: mergeMessages(s.messages, [m]) });
}

// The key of question `toolId` of run `invocationId` (empty: a block that
// does not say its run).
export function answerKey(invocationId: string, toolId: string): string {
  return `${invocationId}/${toolId}`;
}

// The person answered question `toolId` of run `invocationId`.
export function markAnswered(s: ThreadState, invocationId: string, toolId: string, answer: string): ThreadState {
  const asked = (r: Run) => r.invocationId === invocationId && r.blocks.some((b) => b.type === "question" && b.toolId === toolId);
  return {
    ...s,
    answers: { ...s.answers, [answerKey(invocationId, toolId)]: answer },
    runs: s.runs.map((r) => (asked(r) ? answerInRun(r, toolId, answer) : r)),
  };
}

function answerInRun(r: Run, toolId: string, answer: string): Run {
  const i = findLast(r.blocks, (b) => b.type === "question" && b.toolId === toolId);
  if (i < 0) return r;
  return { ...r, blocks: replaceAt(r.blocks, i, { ...r.blocks[i], status: "success", output: answer }) };
}

// The server refused the answer to question `toolId` of run
// `invocationId`: it ended unanswered.
export function markRefused(s: ThreadState, invocationId: string, toolId: string, reason: string): ThreadState {
  return { ...s, refused: { ...s.refused, [answerKey(invocationId, toolId)]: reason } };
}

const RUN_END_REASON: Record<string, string> = {
  cancelled: "运行已取消",
  failed: "运行失败",
};

// Why a question went without an answer, or null while it has one or may
// still get one: the server's reason on a block it closed, the server's
// refusal of this page's answer, or, for blocks stored before the server
// closed them, the run that asked being cancelled or failing. A completed or
// interrupted run's question stays open: a CLI that cannot wait ends its run
// on asking (the server records it interrupted), and the question waits in
// the stored reply; where the server no longer takes an answer, it refuses
// it and the question then reads as not answered.
// `invocationId`: the run that asked, for a block that does not say.
export function unansweredReason(s: ThreadState, block: ContentBlock, runStatus: string | undefined, invocationId = block.invocationId ?? ""): string | null {
  if (block.type !== "question" || block.status === "success") return null;
  const key = answerKey(invocationId, block.toolId ?? "");
  if (block.toolId && s.answers[key] !== undefined) return null;
  if (block.toolId && s.refused[key]) return s.refused[key];
  if (block.status === "cancelled") return block.output || "未回答";
  return (runStatus && RUN_END_REASON[runStatus]) || null;
}

// The answer shown for a question block: the one the server took from this
// page, or the one it recorded (its event or the stored block). The person's
// next message is no answer of itself: it may have gone to another role.
export function answerFor(s: ThreadState, block: ContentBlock, invocationId = block.invocationId ?? ""): string | null {
  const key = answerKey(invocationId, block.toolId ?? "");
  if (block.toolId && s.answers[key] !== undefined) return s.answers[key];
  if (block.status === "success" && block.output) return block.output;
  return null;
}

function findLast<T>(list: T[], pred: (x: T) => boolean): number {
  for (let i = list.length - 1; i >= 0; i--) if (pred(list[i])) return i;
  return -1;
}

function replaceAt<T>(list: T[], i: number, v: T): T[] {
  const out = list.slice();
  out[i] = v;
  return out;
}

// Who runs a run, as far as the event that first names it tells.
interface RunOwner {
  agentId?: string;
  agentName?: string;
  role?: string;
}

function newRun(invocationId: string, owner: RunOwner): Run {
  return {
    invocationId,
    agentId: owner.agentId ?? "",
    agentName: owner.agentName ?? "",
    role: owner.role ?? "",
    status: "running",
    live: true,
    blocks: [],
    usage: null,
  };
}

// Applies `f` to the run, creating it from the payload when the page has not
// seen it. A run whose stored reply is already on the page stays gone.
function withRun(s: ThreadState, invocationId: string, owner: RunOwner, f: (r: Run) => Run): ThreadState {
  if (!invocationId) return s;
  const i = s.runs.findIndex((r) => r.invocationId === invocationId);
  if (i >= 0) return settle({ ...s, runs: replaceAt(s.runs, i, f(s.runs[i])) });
  const created = f(newRun(invocationId, owner));
  if (s.messages.some((m) => messageMatchesRun(m, created))) return s;
  return { ...s, runs: [...s.runs, created] };
}

// Only the newest thinking block can still stream: every chunk of another
// kind closes it.
function closeStreamingThinking(blocks: ContentBlock[]): ContentBlock[] {
  const i = findLast(blocks, (b) => b.type === "thinking");
  return i < 0 || blocks[i].status !== "streaming" ? blocks : replaceAt(blocks, i, { ...blocks[i], status: "success", done: true });
}

// One "agent_output_chunk", applied the way the server builds its blocks, so
// the streamed run looks like its stored reply will.
function applyChunk(s: ThreadState, p: OutputChunk, ts: number): ThreadState {
  const type = p.chunkType;
  const content = p.chunk;
  const toolId = p.toolId ?? "";
  const invocationId = p.invocationId;
  // The server names the block by the time it handled the chunk, which is
  // the envelope's time: a streamed block carries the id it is stored under.
  const blockId = (kind: string) => `${kind}-${invocationTag(invocationId)}-${ts}`;
  return withRun(s, invocationId, p, (r) => {
    let blocks = type === "thinking" ? r.blocks : closeStreamingThinking(r.blocks);
    const last = blocks[blocks.length - 1];
    switch (type) {
      case "text":
        if (last && last.type === "text") {
          blocks = replaceAt(blocks, blocks.length - 1, { ...last, content: (last.content ?? "") + content });
        } else {
          blocks = [...blocks, { id: blockId("text"), type: "text", content, timestamp: ts }];
        }
        break;
      case "thinking": {
        const done = p.done === true;
        if (last && last.type === "thinking" && last.status === "streaming") {
          const b: ContentBlock = { ...last, content: (last.content ?? "") + content };
          if (done) Object.assign(b, { status: "success", done: true });
          blocks = replaceAt(blocks, blocks.length - 1, b);
        } else if (content !== "" || !done) {
          blocks = [
            ...blocks,
            { id: blockId("thinking"), type: "thinking", content, timestamp: ts, status: done ? "success" : "streaming", done },
          ];
        }
        break;
      }
      case "tool_use":
        blocks = [
          ...blocks,
          {
            id: `tool-${toolId}`,
            type: "tool_use",
            status: "streaming",
            toolName: p.toolName ?? "",
            toolId,
            input: p.toolInput ?? undefined,
            timestamp: ts,
            startedAt: ts,
          },
        ];
        break;
      case "tool_result": {
        const i = findLast(blocks, (b) => b.type === "tool_use" && b.toolId === toolId);
        if (i >= 0) {
          blocks = replaceAt(blocks, i, {
            ...blocks[i],
            output: p.toolOutput || content,
            isError: p.isError === true,
            status: "success",
            completedAt: ts,
          });
        }
        break;
      }
      case "question": {
        const id = `question-${toolId}`;
        const i = blocks.findIndex((b) => b.id === id);
        const b: ContentBlock = {
          id,
          type: "question",
          status: "waiting_user_input",
          toolName: p.toolName ?? "",
          toolId,
          input: p.toolInput ?? undefined,
          questions: p.questions ?? null,
          invocationId,
          agentId: i >= 0 ? blocks[i].agentId : p.agentId,
          agentName: i >= 0 ? blocks[i].agentName : p.agentName,
          timestamp: ts,
          startedAt: i >= 0 ? blocks[i].startedAt : ts,
        };
        blocks = i >= 0 ? replaceAt(blocks, i, b) : [...blocks, b];
        break;
      }
      default:
        break;
    }
    const retry = p.retry ?? (type === "status" || type === "usage" ? r.retry : undefined);
    return { ...r, blocks, retry, agentName: r.agentName || p.agentName, agentId: r.agentId || p.agentId };
  });
}

// A recovery record: the server's blocks of a run at one moment. They replace
// what was streamed so far, since every chunk the page holds was applied on
// the server before it was sent.
function applyRecord(s: ThreadState, rec: RecoveryRecord, fromRecent: boolean): ThreadState {
  const invocationId = rec.invocationId;
  const status = rec.status || "running";
  const blocks = rec.contentBlocks;
  const known = s.runs.some((r) => r.invocationId === invocationId);
  // A finished run that saved a reply is shown by that message alone. A run
  // cut off by a restart saved none: it keeps the blocks it streamed, unless
  // a stored message turns out to hold them after all (withRun, settle).
  const cutOff = status === "interrupted" && (blocks ?? []).length > 0;
  if (fromRecent && !known && (status === "completed" || (status === "interrupted" && !cutOff))) return s;
  return withRun(s, invocationId, rec, (r) => ({
    ...r,
    status,
    // A record of a run the server still holds reads "running" while its
    // ending waits for the store: it runs no more all the same.
    live: !isEnded(status) && !r.endingWaits,
    agentName: rec.agentName || r.agentName,
    agentId: rec.agentId || r.agentId,
    blocks: blocks && (blocks.length > 0 || r.blocks.length === 0) ? blocks : r.blocks,
  }));
}

// The blocks an ended run stored, read from the run itself: the server's
// word on what it streamed and on how its questions ended, which replaces
// what this page watched. A run with a reply of its own is shown by that.
export function applyStoredBlocks(s: ThreadState, invocationId: string, status: string, blocks: ContentBlock[]): ThreadState {
  if (blocks.length === 0 || !isEnded(status)) return s;
  return withRun(s, invocationId, {}, (r) => ({ ...r, status, live: false, blocks }));
}

// A run's new status, with what the event tells of who runs it.
function applyStatus(s: ThreadState, p: AgentStatus): ThreadState {
  const { status, invocationId } = p;
  // A run that ends with a reply sends the reply first: a run the page does
  // not hold by then is shown by its message.
  if ((status === "completed" || status === "interrupted") && !s.runs.some((r) => r.invocationId === invocationId)) return s;
  return withRun(s, invocationId, p, (r) => ({
    ...r,
    status,
    live: !isEnded(status),
    agentName: p.agentName || r.agentName,
    agentId: p.agentId || r.agentId,
    role: p.role || r.role,
    input: p.input || r.input,
    errorDetails: p.errorDetails || r.errorDetails,
  }));
}

// The runs the server runs now, sent on connect.
function applyRestore(s: ThreadState, running: RunningAgent[]): ThreadState {
  const ids = new Set(running.map((a) => a.invocationId));
  // A run the page thought live that the server no longer runs ended while
  // the page was away; its end comes with the recovery records.
  let next: ThreadState = { ...s, runs: s.runs.map((r) => (r.live && !ids.has(r.invocationId) ? { ...r, live: false } : r)) };
  for (const a of running) {
    const waits = a.endingWaits === true;
    next = withRun(next, a.invocationId, a, (r) => ({ ...r, live: !waits, endingWaits: waits, status: isEnded(r.status) ? "running" : r.status }));
  }
  return next;
}

// The run's process is gone and its ending waits for the store (`waits`),
// or the store took it (its status follows): from the first it runs no
// more, and has nothing to cancel.
function applyEndingWaits(s: ThreadState, p: { invocationId: string; waits: boolean }): ThreadState {
  if (!s.runs.some((r) => r.invocationId === p.invocationId)) return s;
  return withRun(s, p.invocationId, {}, (r) => ({ ...r, endingWaits: p.waits, live: p.waits ? false : r.live }));
}

function applyQuestionReady(s: ThreadState, p: QuestionReady): ThreadState {
  return withRun(s, p.invocationId, {}, (r) => {
    const i = findLast(r.blocks, (b) => b.type === "question" && b.toolId === p.toolCallId);
    if (i < 0) return r;
    return { ...r, blocks: replaceAt(r.blocks, i, { ...r.blocks[i], status: "waiting_user_input" }) };
  });
}

// A question whose run has ended is answered in the stored reply that
// holds it; one whose run still goes, in that run.
function applyAnswered(s: ThreadState, p: QuestionAnswered): ThreadState {
  if (s.runs.some((r) => r.invocationId === p.invocationId)) {
    return withRun(s, p.invocationId, {}, (r) => answerInRun(r, p.toolId, p.answer));
  }
  let changed = false;
  const messages = s.messages.map((m) => {
    const blocks = m.contentBlocks;
    if (!blocks) return m;
    // A tool may reuse a call id from run to run: the run tells them apart.
    const i = findLast(blocks, (b) => b.type === "question" && b.toolId === p.toolId && (!b.invocationId || b.invocationId === p.invocationId));
    if (i < 0) return m;
    changed = true;
    return { ...m, contentBlocks: replaceAt(blocks, i, { ...blocks[i], status: "success", output: p.answer }) };
  });
  return changed ? { ...s, messages } : s;
}

// Questions the server ended without an answer, in the run still shown
// and in the stored replies alike: no form stays for them.
function applyQuestionEnded(s: ThreadState, p: QuestionEnded): ThreadState {
  const ends = (b: ContentBlock) => b.type === "question" && b.status === "waiting_user_input" && (p.toolId === "" || b.toolId === p.toolId);
  const close = (blocks: ContentBlock[], inRun: boolean): ContentBlock[] | null => {
    if (!blocks.some((b) => ends(b) && (inRun || b.invocationId === p.invocationId))) return null;
    return blocks.map((b) => (ends(b) && (inRun || b.invocationId === p.invocationId) ? { ...b, status: "cancelled", output: p.reason } : b));
  };
  let changed = false;
  const runs = s.runs.map((r) => {
    const blocks = r.invocationId === p.invocationId ? close(r.blocks, true) : null;
    if (!blocks) return r;
    changed = true;
    return { ...r, blocks };
  });
  const messages = s.messages.map((m) => {
    const blocks = m.contentBlocks ? close(m.contentBlocks, false) : null;
    if (!blocks) return m;
    changed = true;
    return { ...m, contentBlocks: blocks };
  });
  return changed ? { ...s, runs, messages } : s;
}

function applyUsage(s: ThreadState, p: UsageUpdate): ThreadState {
  return withRun(s, p.invocationId, {}, (r) => ({ ...r, usage: p.usage }));
}

// A stored message of an agent, a run's reply among them.
function applyAgentMessage(s: ThreadState, p: AgentMessage, ts: number): ThreadState {
  const m: Message = {
    id: p.messageId,
    threadId: s.threadId,
    role: "agent",
    agentId: p.agentId,
    agentName: p.agentName ?? "",
    agentRole: p.agentRole ?? "",
    content: p.content,
    contentBlocks: p.contentBlocks ?? null,
    ts,
  };
  if (!m.id) return s;
  // A reply without blocks carries no mark of its run: it closes the run of
  // that agent when exactly one could have saved a reply.
  let next = s;
  if (!m.contentBlocks || m.contentBlocks.length === 0) {
    const open = s.runs.filter((r) => r.agentId === m.agentId && r.status !== "cancelled" && r.status !== "failed");
    if (open.length === 1) next = { ...s, runs: s.runs.filter((r) => r !== open[0]) };
  }
  return settle({ ...next, messages: mergeMessages(next.messages, [m]) });
}

// Applies one WebSocket event. Events of other threads and of types that
// show nothing leave the state as it is.
export function applyEvent(s: ThreadState, env: ThreadEvent): ThreadState {
  if (env.threadId !== s.threadId) return s;
  switch (env.type) {
    case "agent_output_chunk":
      return applyChunk(s, env.payload, env.timestamp);
    case "usage_update":
      return applyUsage(s, env.payload);
    case "agent_status":
      return applyStatus(s, env.payload);
    case "agent_state_restore":
      return applyRestore(s, env.payload.runningAgents ?? []);
    case "ending_waits":
      return applyEndingWaits(s, env.payload);
    case "invocation_recovery": {
      const p = env.payload;
      if ("recentlyCompleted" in p) return p.recentlyCompleted.reduce((acc, rec) => applyRecord(acc, rec, true), s);
      return applyRecord(s, p, false);
    }
    case "question_ready":
      return applyQuestionReady(s, env.payload);
    case "question_answered":
      return applyAnswered(s, env.payload);
    case "question_ended":
      return applyQuestionEnded(s, env.payload);
    case "agent_message":
      return applyAgentMessage(s, env.payload, env.timestamp);
    default:
      return s;
  }
}

// A question the person can answer now, in a live run or in a stored
// reply.
export interface OpenQuestion {
  toolId: string;
  invocationId: string;
  live: boolean; // its run still waits, so the answer route applies
  block: ContentBlock;
}

// Every question the person can answer now, oldest first: each waits until
// the server says otherwise, whatever was written after it. `runStatus`
// gives the stored status of a run the state holds no run for.
export function openQuestions(s: ThreadState, runStatus: (invocationId: string) => string | undefined = () => undefined): OpenQuestion[] {
  const out: OpenQuestion[] = [];
  const seen = new Set<string>();
  const add = (b: ContentBlock, invocationId: string, live: boolean, status: string | undefined) => {
    if (b.type !== "question" || b.status !== "waiting_user_input") return;
    if (b.toolId && s.answers[answerKey(invocationId, b.toolId)] !== undefined) return;
    if (unansweredReason(s, b, status, invocationId) !== null) return;
    const key = `${invocationId}/${b.toolId ?? ""}`;
    if (seen.has(key)) return;
    seen.add(key);
    out.push({ toolId: b.toolId ?? "", invocationId, live, block: b });
  };
  for (const m of s.messages) {
    if (m.role !== "agent") continue;
    for (const b of m.contentBlocks ?? []) add(b, b.invocationId ?? "", false, runStatus(b.invocationId ?? ""));
  }
  for (const r of s.runs) for (const b of r.blocks) add(b, r.invocationId, r.live && r.status === "running", r.status);
  return out;
}

// The newest question the person can answer now.
export function openQuestion(s: ThreadState, runStatus: (invocationId: string) => string | undefined = () => undefined): OpenQuestion | null {
  return openQuestions(s, runStatus).pop() ?? null;
}

// The question block `toolId` of run `invocationId` as the page holds it
// now, in a run or a stored reply.
export function questionBlock(s: ThreadState, invocationId: string, toolId: string): ContentBlock | null {
  const isIt = (b: ContentBlock) => b.type === "question" && b.toolId === toolId;
  for (const r of s.runs) {
    if (r.invocationId !== invocationId) continue;
    const i = findLast(r.blocks, isIt);
    if (i >= 0) return r.blocks[i];
  }
  for (let i = s.messages.length - 1; i >= 0; i--) {
    const blocks = s.messages[i].contentBlocks ?? [];
    const j = findLast(blocks, (b) => isIt(b) && (b.invocationId ?? "") === invocationId);
    if (j >= 0) return blocks[j];
  }
  return null;
}
