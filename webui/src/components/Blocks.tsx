import { memo, useEffect, useMemo, useRef, useState } from "react";
import { ApiError, errorText } from "../api";
import { invocations } from "../client/invocations";
import { DiffView, editCounts, fileEdits } from "../code";
import type { Invocation } from "../invocations";
import { ENDING_WAITS_NOTE, endingWaits, failureText, retryText, statusText, usageOf } from "../invocations";
import { answerFor, unansweredReason, type Run, type ThreadState } from "../merge";
import type { ContentBlock, Usage, WaitingEntry } from "../wire";
import { Markdown } from "../markdown";
import { TerminalOutput } from "../terminal";
import { splitPieces } from "../slices";
import { grouped } from "../ui";
import { CliStartHelp, isCliStartFailure } from "./CliHelp";

// The words of a run's status live with the invocation list's other pure
// functions; the pages that draw runs take them from here.
export { statusText };

// What a tool call acted on, for its one-line summary: the command, the
// path (with the lines an edit adds and removes), the pattern searched for
// (with where, when the call names a place), the address or the query.
function toolTarget(toolName: string | undefined, input: Record<string, unknown> | undefined): string {
  const edits = fileEdits(toolName, input);
  if (edits) {
    const { added, removed } = editCounts(edits.changes);
    return `${edits.path} +${added} −${removed}`;
  }
  if (!input) return "";
  const s = (v: unknown) => (typeof v === "string" ? v : "");
  const pattern = s(input.pattern);
  const where = s(input.path) || s(input.glob);
  const what =
    s(input.command) ||
    s(input.file_path) ||
    s(input.filePath) ||
    s(input.notebook_path) ||
    (pattern && (where ? `${pattern}  ·  ${where}` : pattern)) ||
    s(input.url) ||
    s(input.query) ||
    s(input.path) ||
    s(input.description);
  const line = what.trim().split("\n")[0];
  return line.length > 120 ? `${line.slice(0, 119)}…` : line;
}

// A tool call's arguments, one per line: a text as it reads (a long or
// multi-line one as a block), anything else as compact JSON.
function ToolInput({ input }: { input: Record<string, unknown> | undefined }) {
  const entries = Object.entries(input ?? {});
  if (entries.length === 0) return <div className="muted">（无）</div>;
  return (
    <dl className="tool-input" data-testid="tool-input">
      {entries.map(([k, v]) => {
        const text = typeof v === "string" ? v : JSON.stringify(v, null, typeof v === "object" && v !== null && JSON.stringify(v).length > 80 ? 2 : undefined);
        const block = text.includes("\n") || text.length > 80;
        return (
          <div key={k} className="tool-arg">
            <dt>{k}</dt>
            <dd>{block ? <pre>{text}</pre> : <code>{text}</code>}</dd>
          </div>
        );
      })}
    </dl>
  );
}

const TERMINAL_TOOLS = new Set(["Bash", "BashOutput"]);

// A reply longer than this many characters shows only its beginning until
// asked for all: drawing megabytes of Markdown on every streamed piece
// would hold the page up.
export const FOLD_CHARS = 20_000;

// The folded part ends at a line end, so no line is cut in two.
function foldedPart(text: string): string {
  const end = text.lastIndexOf("\n", FOLD_CHARS);
  return text.slice(0, end > FOLD_CHARS / 2 ? end : FOLD_CHARS);
}

// An unfolded long text is drawn a piece per task, so the page answers
// between pieces rather than stopping for the whole text at once.
const PIECE_CHARS = 40_000;
const Piece = memo(function Piece({ text }: { text: string }) {
  return <Markdown text={text} />;
});

function InPieces({ text }: { text: string }) {
  const pieces = useMemo(() => splitPieces(text, PIECE_CHARS), [text]);
  const [drawn, setDrawn] = useState(1);
  useEffect(() => {
    if (drawn >= pieces.length) return;
    const next = setTimeout(() => setDrawn((n) => n + 1), 0);
    return () => clearTimeout(next);
  }, [drawn, pieces.length]);
  return (
    <div className="pieces" aria-busy={drawn < pieces.length}>
      {pieces.slice(0, drawn).map((p, i) => (
        <Piece key={i} text={p} />
      ))}
    </div>
  );
}

function TextBlock({ id, text }: { id: string; text: string }) {
  const [all, setAll] = useState(false);
  const long = text.length > FOLD_CHARS;
  // A streaming text grows at its end only, so its folded part is cut once:
  // reading into a text built of many appended pieces first copies it whole,
  // which for every piece of a long reply costs more than drawing it.
  const fold = useRef<{ id: string; from: number; part: string } | null>(null);
  if (long && (!fold.current || fold.current.id !== id || text.length < fold.current.from)) {
    fold.current = { id, from: text.length, part: foldedPart(text) };
  }
  const shown = long && !all && fold.current ? fold.current.part : text;
  // Pieces streamed beyond the fold leave what is drawn as it is.
  const drawn = useMemo(() => (long && all ? <InPieces text={shown} /> : <Markdown text={shown} />), [long, all, shown]);
  return (
    <div className="block block-text" data-block-id={id} data-testid="block-text">
      {drawn}
      {long && (
        <button type="button" className="small fold" aria-expanded={all} data-testid="text-fold" onClick={() => setAll(!all)}>
          {all ? "收起" : `展开全部 ${grouped(text.length)} 字（已显示前 ${grouped(shown.length)} 字）`}
        </button>
      )}
    </div>
  );
}

// `unanswered`: why a question went without an answer (the form is gone).
export function BlockView({ block, answer, unanswered = null }: { block: ContentBlock; answer: string | null; unanswered?: string | null }) {
  switch (block.type) {
    case "text":
      return <TextBlock id={block.id} text={block.content ?? ""} />;
    case "thinking":
      return (
        <details className="block block-thinking" data-block-id={block.id} data-testid="block-thinking">
          <summary>{block.status === "streaming" ? "思考中…" : "思考过程"}</summary>
          <div className="pre">{block.content}</div>
        </details>
      );
    case "tool_use": {
      const edits = fileEdits(block.toolName, block.input);
      const target = toolTarget(block.toolName, block.input);
      return (
        <details className={`block block-tool${block.isError ? " is-error" : ""}`} data-block-id={block.id} data-testid="block-tool">
          <summary>
            工具 {block.toolName}
            {target && (
              <>
                {" "}
                <code className="tool-target" data-testid="tool-target">
                  {target}
                </code>
              </>
            )}{" "}
            <span className="muted">{block.status === "streaming" ? "执行中…" : block.isError ? "出错" : "完成"}</span>
          </summary>
          {edits ? (
            <DiffView path={edits.path} changes={edits.changes} />
          ) : (
            <>
              <div className="label">输入</div>
              <ToolInput input={block.input} />
            </>
          )}
          {block.output !== undefined && (
            <>
              <div className="label">结果</div>
              {TERMINAL_TOOLS.has(block.toolName ?? "") ? <TerminalOutput text={block.output} /> : <pre>{block.output}</pre>}
            </>
          )}
        </details>
      );
    }
    case "question":
      return (
        <div className="block block-question" data-block-id={block.id} data-testid="block-question">
          {(block.questions ?? []).map((q, i) => (
            <div key={i}>
              <div className="q">
                {q.header ? `${q.header}：` : ""}
                {q.question}
              </div>
              <ul>
                {(q.options ?? []).map((o) => (
                  <li key={o.label}>
                    {o.label}
                    {o.description && <span className="muted"> — {o.description}</span>}
                  </li>
                ))}
              </ul>
            </div>
          ))}
          {unanswered !== null ? (
            <div className="unanswered" data-testid="question-unanswered">
              未回答：{unanswered}
            </div>
          ) : answer !== null ? (
            <div className="answered" data-testid="question-answered">
              已回答：{answer}
            </div>
          ) : (
            <div className="muted">等待回答</div>
          )}
        </div>
      );
    default:
      return null;
  }
}

export function UsageText({ usage }: { usage: Usage }) {
  return (
    <>
      输入 {grouped(usage.inputTokens)} / 输出 {grouped(usage.outputTokens)} tokens{usage.costUsd ? ` · $${usage.costUsd.toFixed(4)}` : ""}
    </>
  );
}

// The server's notes on a run cut off by a restart, in the reader's words.
const INTERRUPTED_NOTES: Record<string, string> = {
  "Agent execution interrupted (server restart, no process tracking)": "服务器重启，这次运行在中途被打断，Agent 没有继续。",
  "Agent process terminated unexpectedly (detected on server restart)": "服务器重启时发现 Agent 进程已意外结束，这次运行没有完成。",
};

// What the server recorded of a run that ended without a reply: why it
// failed, that it was cut off, or, for a stopped run, the text it had
// written (shown as text, and only when the box does not show it already).
function EndNote({ status, text, shown }: { status: string; text?: string; shown: boolean }) {
  if (!text) return null;
  if (status === "failed") {
    return (
      <pre className="error" data-testid="run-note">
        {failureText(text)}
      </pre>
    );
  }
  if (status === "cancelled") {
    return shown ? null : <BlockView block={{ id: "cancelled-text", type: "text", content: text }} answer={null} />;
  }
  if (status === "interrupted") {
    const said = shown ? "以上是中断前已写出的内容。" : "";
    return (
      <div className="run-note" data-testid="run-note">
        {said}
        {INTERRUPTED_NOTES[text] ?? `这次运行被中断了：${text}`}
      </div>
    );
  }
  return (
    <div className="muted" data-testid="run-note">
      {text}
    </div>
  );
}

function EndingWaitsNote() {
  return (
    <div className="muted" data-testid="run-note">
      {ENDING_WAITS_NOTE}
    </div>
  );
}

// A run of this thread that left no reply, known only from the invocation
// list (the page did not watch it stream).
export function EndedRunView({ invocation: inv }: { invocation: Invocation }) {
  const u = usageOf(inv);
  const waits = endingWaits(inv);
  return (
    <div className="msg msg-agent run ended" data-testid="run" data-invocation-id={inv.id} data-status={inv.status} data-ending-waits={waits || undefined}>
      <div className="who">
        {inv.agentName || "Agent"}{" "}
        <span className={`status status-${waits ? "ending-waits" : inv.status}`} data-testid="run-status">
          {statusText(inv.status, waits)}
        </span>
        {u && (
          <span className="muted usage" data-testid="run-usage">
            {" "}
            · <UsageText usage={u} />
          </span>
        )}
      </div>
      {waits ? <EndingWaitsNote /> : <EndNote status={inv.status} text={inv.output} shown={false} />}
      {inv.status === "failed" && isCliStartFailure(inv.output) && <CliStartHelp />}
    </div>
  );
}

// The server refuses a cancel (409) of a run nothing runs any more: its
// ending waits for the store.
export const NOTHING_TO_CANCEL = "这次运行已经结束，结果待保存，没有可以取消的。";

export function nothingToCancel(e: unknown): boolean {
  return e instanceof ApiError && e.status === 409;
}

// `onCancelled` hears the waiting message the thread turns to after this
// page's cancel (null: none waits); `onEndingWaits`, that the server
// refused it as the run's ending waits for the store (a page that missed
// the event hears it so).
export function RunView({
  run,
  state,
  note,
  onCancelled,
  onEndingWaits,
}: {
  run: Run;
  state: ThreadState;
  note?: string;
  onCancelled?: (next: WaitingEntry | null) => void;
  onEndingWaits?: (invocationId: string) => void;
}) {
  const [error, setError] = useState<string | null>(null);
  const [cancelling, setCancelling] = useState(false);
  const cancel = async () => {
    setCancelling(true);
    try {
      onCancelled?.(await invocations.cancel(run.invocationId));
      setError(null);
    } catch (e) {
      if (nothingToCancel(e)) {
        setError(NOTHING_TO_CANCEL);
        onEndingWaits?.(run.invocationId);
      } else {
        setError(errorText(e));
      }
    } finally {
      setCancelling(false);
    }
  };
  const u = run.usage;
  const waits = endingWaits(run);
  return (
    <div className="msg msg-agent run" data-testid="run" data-invocation-id={run.invocationId} data-status={run.status} data-ending-waits={waits || undefined}>
      <div className="who">
        {run.agentName || "Agent"}{" "}
        <span className={`status status-${waits ? "ending-waits" : run.status}`} data-testid="run-status">
          {statusText(run.status, waits)}
        </span>
        {u && (
          <span className="muted usage" data-testid="run-usage">
            {" "}
            · <UsageText usage={u} />
          </span>
        )}
        {run.live && (
          <button type="button" className="danger small" disabled={cancelling} onClick={() => void cancel()}>
            取消
          </button>
        )}
      </div>
      {run.blocks.map((b, i) => {
        const missed = unansweredReason(state, b, run.status, run.invocationId);
        return (
          <BlockView key={`${b.id}-${i}`} block={b} answer={b.type === "question" && missed === null ? answerFor(state, b, run.invocationId) : null} unanswered={missed} />
        );
      })}
      {run.live && run.blocks.length === 0 && <div className="muted">正在准备…</div>}
      {run.live && run.retry && (
        <div className="muted" role="status" data-testid="run-retry">
          {retryText(run.retry)}
        </div>
      )}
      {run.errorDetails ? (
        <pre className="error" data-testid="run-note">
          {failureText(run.errorDetails)}
        </pre>
      ) : waits ? (
        <EndingWaitsNote />
      ) : (
        <EndNote status={run.status} text={note} shown={run.blocks.some((b) => b.type === "text" && !!b.content)} />
      )}
      {run.status === "failed" && isCliStartFailure(run.errorDetails || note) && <CliStartHelp />}
      {error && <div className="error">{error}</div>}
    </div>
  );
}
