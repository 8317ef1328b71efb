// What the server sends about a thread, checked once where it arrives: the
// WebSocket envelopes, and the message records of the HTTP API. Past this
// module every value has the type it claims.
//
// An envelope is taken whole or not at all: one whose type this page does
// not know, or whose payload lacks a key the server always sends or holds a
// value of another kind, is dropped like text that is not JSON. A message
// record is the server's own row, but its blocks and metadata are stored
// JSON passed through as they were saved: a record is never dropped, and
// blocks or metadata of another shape read as absent.
//
// A question's items come under `questions` on some roads and only in the
// tool call's own input (`input.questions`) on others (a run's stored
// blocks, a record rebuilt from them): every block and chunk leaves here
// with its items under `questions`, whichever road it came by.

// A tool's arguments, in the tool's own JSON.
export type ToolInput = Record<string, unknown>;

export interface QuestionOption {
  label: string;
  description?: string;
}

export interface QuestionItem {
  question: string;
  header?: string;
  options?: QuestionOption[] | null;
  multiSelect?: boolean;
}

export interface ContentBlock {
  id: string;
  type: string; // "text" | "thinking" | "tool_use" | "question"
  content?: string;
  timestamp?: number;
  status?: string; // "streaming" | "success" | "waiting_user_input"
  done?: boolean;
  toolName?: string;
  toolId?: string;
  input?: ToolInput;
  output?: string;
  isError?: boolean;
  questions?: QuestionItem[] | null;
  invocationId?: string;
  agentId?: string;
  agentName?: string;
  startedAt?: number;
  completedAt?: number;
}

export interface Usage {
  inputTokens: number;
  outputTokens: number;
  cacheReadTokens?: number;
  cacheCreationTokens?: number;
  costUsd: number;
  durationMs?: number;
  durationApiMs?: number;
  numTurns?: number;
}

export type ChunkKind = "text" | "thinking" | "tool_use" | "tool_result" | "usage" | "question" | "status" | "error";

// A debug thread's chunks carry no chunkType; a kind's own keys come only
// with that kind.
export interface OutputChunk {
  invocationId: string;
  chunk: string;
  chunkType?: ChunkKind;
  agentId: string;
  agentName: string;
  done?: boolean;
  toolName?: string;
  toolId?: string;
  toolInput?: ToolInput | null;
  toolOutput?: string;
  isError?: boolean;
  questions?: QuestionItem[] | null;
  // A status chunk that says the CLI tries a failed call to the model's
  // service again.
  retry?: ServiceRetry;
}

// status 0: the call got no answer (the connection failed); maxRetries 0:
// the CLI did not say.
export interface ServiceRetry {
  attempt: number;
  maxRetries: number;
  status: number;
  error: string;
  delayMs: number;
}

export interface UsageUpdate {
  invocationId: string;
  usage: Usage;
}

export interface AgentStatus {
  invocationId: string;
  status: string; // "started" | "running" | "completed" | "failed" | "cancelled" | "interrupted"
  role: string;
  agentName: string;
  agentId: string;
  input?: string; // with "started"
  errorDetails?: string; // with "failed"
}

export interface RunningAgent {
  invocationId: string;
  agentId: string;
  agentName: string;
  accumulatedOutput: string;
  status: string;
  // Its process is gone and its ending waits for the store.
  endingWaits?: boolean;
}

export interface StateRestore {
  runningAgents: RunningAgent[] | null;
}

export interface RecoveryRecord {
  invocationId: string;
  agentId: string;
  agentName: string;
  status: string;
  contentBlocks: ContentBlock[] | null;
}

// "invocation_recovery" carries one running run's record, or, on connect,
// the runs that ended lately.
export interface RecentRuns {
  recentlyCompleted: RecoveryRecord[];
}

export interface QuestionReady {
  invocationId: string;
  toolCallId: string;
  status: string;
  message: string;
  questions?: QuestionItem[] | null;
  toolName?: string;
}

export interface QuestionAnswered {
  invocationId: string;
  toolId: string;
  answer: string;
}

// A question ended without an answer; an empty toolId names every question
// the run waited on.
export interface QuestionEnded {
  invocationId: string;
  toolId: string;
  reason: string;
}

// A run's reply adds contentBlocks, agentName and agentRole; a message an
// agent posted through its callback adds origin and mentions.
export interface AgentMessage {
  messageId: string;
  agentId: string;
  content: string;
  contentBlocks?: ContentBlock[] | null;
  agentName?: string;
  agentRole?: string;
  origin?: string;
  mentions?: string[] | null;
}

export type QueueUpdate = { action: "enqueued"; enqueued: string[] } | { action: "completed"; status: string };

export interface HumanTaskCreated {
  taskId: string;
  threadId: string;
  invocationId: string;
  agentName: string;
  waitReason: string;
  status: string;
  projectId: string;
  projectName: string;
  threadName: string;
  createdAt: string;
}

// A person's message waiting for its thread's turn (the run before it is
// still going), as the thread's waiting list gives it: oldest (next) first.
export interface WaitingEntry {
  id: string;
  authorId: string;
  preview: string; // the text's head
  bytes: number;
  createdAt: number; // Unix milliseconds
}

// Where a posted message waits: its place in the list, and the run it waits
// behind when one goes.
export interface WaitingPlace {
  position: number;
  behindInvocationId?: string;
  behindAgentName?: string;
}

interface Envelope<T extends string, P> {
  type: T;
  threadId: string; // empty for the events that go to every browser
  timestamp: number;
  payload: P;
}

export type ThreadEvent =
  | Envelope<"connected", { message: string }>
  | Envelope<"agent_output_chunk", OutputChunk>
  | Envelope<"usage_update", UsageUpdate>
  | Envelope<"agent_status", AgentStatus>
  | Envelope<"agent_state_restore", StateRestore>
  | Envelope<"invocation_recovery", RecoveryRecord | RecentRuns>
  | Envelope<"question_ready", QuestionReady>
  | Envelope<"question_answered", QuestionAnswered>
  | Envelope<"question_ended", QuestionEnded>
  | Envelope<"agent_message", AgentMessage>
  | Envelope<"invocation_full_prompt", { invocationId: string; fullPrompt: string }>
  | Envelope<"system_message", { content: string; level: string }>
  | Envelope<"thread_expired", { threadId: string; message: string }>
  | Envelope<"waiting_messages", { messages: WaitingEntry[] }>
  | Envelope<"ending_waits", { invocationId: string; waits: boolean }>
  | Envelope<"queue_updated", QueueUpdate>
  | Envelope<"human_task_created", HumanTaskCreated>
  | Envelope<"human_task_completed", { invocationId: string }>
  | Envelope<"human_task_cancelled", { taskId: string; status: string }>
  | Envelope<"routing_changed", { revision: string }>;

export type EventType = ThreadEvent["type"];

// The envelope in one WebSocket text, or null when it is not one this page
// can take.
export function readEvent(text: string): ThreadEvent | null {
  let v: unknown;
  try {
    v = JSON.parse(text);
  } catch {
    return null;
  }
  return isEvent(v) ? withQuestionItems(v) : null;
}

// The items of a question tool call's input, read as the server reads
// them: object elements only, missing texts empty.
function questionsInInput(input: unknown): QuestionItem[] | null {
  const list = isObject(input) && Array.isArray(input.questions) ? input.questions : null;
  if (!list) return null;
  return list.filter(isObject).map((q) => ({
    question: textOr(q.question),
    ...(isText(q.header) && q.header && { header: q.header }),
    options: Array.isArray(q.options)
      ? q.options.filter(isObject).map((o) => ({ label: textOr(o.label), ...(isText(o.description) && o.description && { description: o.description }) }))
      : null,
    ...(isBool(q.multiSelect) && { multiSelect: q.multiSelect }),
  }));
}

function blockWithItems(b: ContentBlock): ContentBlock {
  if (b.type !== "question" || (b.questions ?? []).length > 0) return b;
  const items = questionsInInput(b.input);
  return items && items.length > 0 ? { ...b, questions: items } : b;
}

function blocksWithItems<T extends ContentBlock[] | null | undefined>(list: T): T {
  return (list ? list.map(blockWithItems) : list) as T;
}

function withQuestionItems(e: ThreadEvent): ThreadEvent {
  switch (e.type) {
    case "agent_output_chunk": {
      const p = e.payload;
      if (p.chunkType !== "question" || (p.questions ?? []).length > 0) return e;
      const items = questionsInInput(p.toolInput);
      return items && items.length > 0 ? { ...e, payload: { ...p, questions: items } } : e;
    }
    case "invocation_recovery": {
      const p = e.payload;
      const record = (r: RecoveryRecord): RecoveryRecord => ({ ...r, contentBlocks: blocksWithItems(r.contentBlocks) });
      return { ...e, payload: "recentlyCompleted" in p ? { recentlyCompleted: p.recentlyCompleted.map(record) } : record(p) };
    }
    case "agent_message":
      return e.payload.contentBlocks ? { ...e, payload: { ...e.payload, contentBlocks: blocksWithItems(e.payload.contentBlocks) } } : e;
    default:
      return e;
  }
}

// Metadata of a stored message: an agent's reply names its agent; a note
// the server wrote says which kind (`notice`, or `handoffFailed` on older
// notes of a failed hand-off); the text a run kept that did not complete
// says how it ended (`runStatus`).
export interface MessageMetadata {
  agentName?: string;
  agentRole?: string;
  notice?: string;
  handoffFailed?: string;
  runStatus?: string;
}

// A message record as the HTTP API gives it.
export interface RawMessage {
  id: string;
  threadId: string;
  role: string;
  agentId: string;
  content: string;
  contentBlocks: ContentBlock[] | null;
  metadata: MessageMetadata;
  createdAt: string;
}

export function readRawMessage(v: unknown): RawMessage {
  const o = isObject(v) ? v : {};
  const meta = isObject(o.metadata) ? o.metadata : {};
  return {
    id: textOr(o.id),
    threadId: textOr(o.threadId),
    role: textOr(o.role),
    agentId: textOr(o.agentId),
    content: textOr(o.content),
    contentBlocks: isBlockList(o.contentBlocks) ? blocksWithItems(o.contentBlocks) : null,
    metadata: {
      ...(isText(meta.agentName) && { agentName: meta.agentName }),
      ...(isText(meta.agentRole) && { agentRole: meta.agentRole }),
      ...(isText(meta.notice) && { notice: meta.notice }),
      ...(isText(meta.handoffFailed) && { handoffFailed: meta.handoffFailed }),
      ...(isText(meta.runStatus) && { runStatus: meta.runStatus }),
    },
    createdAt: textOr(o.createdAt),
  };
}

// A run's stored blocks as its route gives them: the newest, and how many
// it has in all.
export interface RunBlocks {
  blocks: ContentBlock[];
  total: number;
  hasMore: boolean;
}

export function readRunBlocks(v: unknown): RunBlocks {
  const o = isObject(v) ? v : {};
  return {
    blocks: isBlockList(o.blocks) ? blocksWithItems(o.blocks) : [],
    total: isNumber(o.total) ? o.total : 0,
    hasMore: o.hasMore === true,
  };
}

// The thread's waiting list as its route gives it: each message's text head
// under "content" and its time as RFC 3339.
export function readWaitingList(v: unknown): WaitingEntry[] {
  const list = isObject(v) && Array.isArray(v.messages) ? v.messages : [];
  return list.flatMap((m): WaitingEntry[] =>
    isObject(m) && isText(m.id)
      ? [{ id: m.id, authorId: textOr(m.authorId), preview: textOr(m.content), bytes: isNumber(m.bytes) ? m.bytes : 0, createdAt: Date.parse(textOr(m.createdAt)) || 0 }]
      : [],
  );
}

// The count a count route gives ({"count": n}); 0 when it says none.
export function readCount(v: unknown): number {
  return isObject(v) && isNumber(v.count) ? v.count : 0;
}

// The whole text of one waiting message, as its route gives it.
export function readWholeText(v: unknown): string {
  return isObject(v) ? textOr(v.content) : "";
}

// The head a waiting message is listed with, cut where the server cuts it
// (its first 200 characters), for an entry this page makes before the
// server's list arrives.
export const PREVIEW_CHARS = 200;
export function previewOf(text: string): string {
  return Array.from(text.slice(0, PREVIEW_CHARS * 2)).slice(0, PREVIEW_CHARS).join("");
}

// Whether an entry's text goes on past its head.
export function isCut(w: WaitingEntry): boolean {
  return new TextEncoder().encode(w.preview).length < w.bytes;
}

// The waiting message a cancel's answer names as the one that runs next
// ({"next": ...}); null when none waits or the server does not say.
export function readNext(v: unknown): WaitingEntry | null {
  const next = isObject(v) ? v.next : null;
  return readWaitingList({ messages: [next] })[0] ?? null;
}

// The place a post's answer gives a message that waits; null when it did
// not wait.
export function readWaitingPlace(v: unknown): WaitingPlace | null {
  if (!isObject(v) || !isNumber(v.position)) return null;
  return {
    position: v.position,
    ...(isText(v.behindInvocationId) && { behindInvocationId: v.behindInvocationId }),
    ...(isText(v.behindAgentName) && { behindAgentName: v.behindAgentName }),
  };
}

// The field readers. A check tells whether a value has a type; `shape`
// builds one for an object from a check per key, and the mapped type makes
// every key of the interface have one.

type Check<T> = (v: unknown) => v is T;
type Fields<T> = { [K in keyof T]-?: Check<T[K]> };

function isObject(v: unknown): v is Record<string, unknown> {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

const isText = (v: unknown): v is string => typeof v === "string";
const isNumber = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v);
const isBool = (v: unknown): v is boolean => typeof v === "boolean";
const textOr = (v: unknown): string => (isText(v) ? v : "");

// An optional key: absent, or of its type.
function opt<T>(check: Check<T>): Check<T | undefined> {
  return (v): v is T | undefined => v === undefined || check(v);
}

function orNull<T>(check: Check<T>): Check<T | null> {
  return (v): v is T | null => v === null || check(v);
}

function listOf<T>(check: Check<T>): Check<T[]> {
  return (v): v is T[] => Array.isArray(v) && v.every(check);
}

function literal<const T extends string>(...values: T[]): Check<T> {
  return (v): v is T => values.some((x) => x === v);
}

function shape<T>(fields: Fields<T>): Check<T> {
  return (v): v is T => {
    if (!isObject(v)) return false;
    for (const k in fields) {
      const check: (x: unknown) => boolean = fields[k];
      if (!check(v[k])) return false;
    }
    return true;
  };
}

const isToolInput: Check<ToolInput> = isObject;

const isQuestion = shape<QuestionItem>({
  question: isText,
  header: opt(isText),
  options: opt(orNull(listOf(shape<QuestionOption>({ label: isText, description: opt(isText) })))),
  multiSelect: opt(isBool),
});
const isQuestions = opt(orNull(listOf(isQuestion)));

const isBlock = shape<ContentBlock>({
  id: isText,
  type: isText,
  content: opt(isText),
  timestamp: opt(isNumber),
  status: opt(isText),
  done: opt(isBool),
  toolName: opt(isText),
  toolId: opt(isText),
  input: opt(isToolInput),
  output: opt(isText),
  isError: opt(isBool),
  questions: isQuestions,
  invocationId: opt(isText),
  agentId: opt(isText),
  agentName: opt(isText),
  startedAt: opt(isNumber),
  completedAt: opt(isNumber),
});
const isBlockList = listOf(isBlock);
const isWaitingEntry = shape<WaitingEntry>({ id: isText, authorId: isText, preview: isText, bytes: isNumber, createdAt: isNumber });

const isRecoveryRecord = shape<RecoveryRecord>({
  invocationId: isText,
  agentId: isText,
  agentName: isText,
  status: isText,
  contentBlocks: orNull(isBlockList),
});

const isRecentRuns = shape<RecentRuns>({ recentlyCompleted: listOf(isRecoveryRecord) });

// The check of each type's payload. Keyed by type, so a type added to the
// union without its check does not compile.
const payloads: { [T in EventType]: Check<Extract<ThreadEvent, { type: T }>["payload"]> } = {
  connected: shape({ message: isText }),
  agent_output_chunk: shape<OutputChunk>({
    invocationId: isText,
    chunk: isText,
    chunkType: opt(literal("text", "thinking", "tool_use", "tool_result", "usage", "question", "status", "error")),
    agentId: isText,
    agentName: isText,
    done: opt(isBool),
    toolName: opt(isText),
    toolId: opt(isText),
    toolInput: opt(orNull(isToolInput)),
    toolOutput: opt(isText),
    isError: opt(isBool),
    questions: isQuestions,
    retry: opt(shape<ServiceRetry>({ attempt: isNumber, maxRetries: isNumber, status: isNumber, error: isText, delayMs: isNumber })),
  }),
  usage_update: shape<UsageUpdate>({
    invocationId: isText,
    usage: shape<Usage>({
      inputTokens: isNumber,
      outputTokens: isNumber,
      cacheReadTokens: opt(isNumber),
      cacheCreationTokens: opt(isNumber),
      costUsd: isNumber,
      durationMs: opt(isNumber),
      durationApiMs: opt(isNumber),
      numTurns: opt(isNumber),
    }),
  }),
  agent_status: shape<AgentStatus>({
    invocationId: isText,
    status: isText,
    role: isText,
    agentName: isText,
    agentId: isText,
    input: opt(isText),
    errorDetails: opt(isText),
  }),
  agent_state_restore: shape<StateRestore>({
    runningAgents: orNull(
      listOf(
        shape<RunningAgent>({ invocationId: isText, agentId: isText, agentName: isText, accumulatedOutput: isText, status: isText, endingWaits: opt(isBool) }),
      ),
    ),
  }),
  invocation_recovery: (v): v is RecoveryRecord | RecentRuns => (isObject(v) && "recentlyCompleted" in v ? isRecentRuns(v) : isRecoveryRecord(v)),
  question_ready: shape<QuestionReady>({
    invocationId: isText,
    toolCallId: isText,
    status: isText,
    message: isText,
    questions: isQuestions,
    toolName: opt(isText),
  }),
  question_answered: shape<QuestionAnswered>({ invocationId: isText, toolId: isText, answer: isText }),
  question_ended: shape<QuestionEnded>({ invocationId: isText, toolId: isText, reason: isText }),
  agent_message: shape<AgentMessage>({
    messageId: isText,
    agentId: isText,
    content: isText,
    contentBlocks: opt(orNull(isBlockList)),
    agentName: opt(isText),
    agentRole: opt(isText),
    origin: opt(isText),
    mentions: opt(orNull(listOf(isText))),
  }),
  invocation_full_prompt: shape({ invocationId: isText, fullPrompt: isText }),
  system_message: shape({ content: isText, level: isText }),
  thread_expired: shape({ threadId: isText, message: isText }),
  waiting_messages: shape<{ messages: WaitingEntry[] }>({ messages: listOf(isWaitingEntry) }),
  ending_waits: shape<{ invocationId: string; waits: boolean }>({ invocationId: isText, waits: isBool }),
  queue_updated: (v): v is QueueUpdate =>
    isObject(v) &&
    ((v.action === "enqueued" && listOf(isText)(v.enqueued)) || (v.action === "completed" && isText(v.status))),
  human_task_created: shape<HumanTaskCreated>({
    taskId: isText,
    threadId: isText,
    invocationId: isText,
    agentName: isText,
    waitReason: isText,
    status: isText,
    projectId: isText,
    projectName: isText,
    threadName: isText,
    createdAt: isText,
  }),
  human_task_completed: shape({ invocationId: isText }),
  human_task_cancelled: shape({ taskId: isText, status: isText }),
  routing_changed: shape({ revision: isText }),
};

const isEventType = (v: unknown): v is EventType => isText(v) && Object.hasOwn(payloads, v);

function isEvent(v: unknown): v is ThreadEvent {
  return isObject(v) && isEventType(v.type) && isText(v.threadId) && isNumber(v.timestamp) && payloads[v.type](v.payload);
}
