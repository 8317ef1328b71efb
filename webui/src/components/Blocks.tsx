import { useState } from "react";
import { errorText } from "../api";
import { invocations } from "../client/invocations";
import { DiffView, editCounts, fileEdits } from "../code";
import type { Invocation } from "../invocations";
import { usageOf } from "../invocations";
import { answerFor, type Run, type ThreadState } from "../merge";
import type { ContentBlock, Usage } from "../wire";
import { Markdown } from "../markdown";
import { TerminalOutput } from "../terminal";
import { CliStartHelp, isCliStartFailure } from "./CliHelp";

const STATUS_TEXT: Record<string, string> = {
  started: "已启动",
  running: "运行中",
  completed: "已完成",
  failed: "失败",
  cancelled: "已取消",
  interrupted: "已中断",
};

export function statusText(s: string): string {
  return STATUS_TEXT[s] ?? s;
}

// What a tool call acted on, for its one-line summary: the command, the
// path (with the lines an edit adds and removes), the pattern or address.
function toolTarget(toolName: string | undefined, input: Record<string, unknown> | undefined): string {
  const edits = fileEdits(toolName, input);
  if (edits) {
    const { added, removed } = editCounts(edits.changes);
    return `${edits.path} +${added} −${removed}`;
  }
  if (!input) return "";
  const s = (v: unknown) => (typeof v === "string" ? v : "");
  const what =
    s(input.command) || s(input.file_path) || s(input.filePath) || s(input.notebook_path) || s(input.path) || s(input.pattern) || s(input.url) || s(input.query) || s(input.description);
  const line = what.trim().split("\n")[0];
  return line.length > 120 ? `${line.slice(0, 119)}…` : line;
}

const TERMINAL_TOOLS = new Set(["Bash", "BashOutput"]);

export function BlockView({ block, answer }: { block: ContentBlock; answer: string | null }) {
  switch (block.type) {
    case "text":
      return (
        <div className="block block-text" data-block-id={block.id} data-testid="block-text">
          <Markdown text={block.content ?? ""} />
        </div>
      );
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
              <pre>{JSON.stringify(block.input ?? {}, null, 2)}</pre>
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
          {answer !== null ? (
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
      输入 {usage.inputTokens} / 输出 {usage.outputTokens} tokens{usage.costUsd ? ` · $${usage.costUsd.toFixed(4)}` : ""}
    </>
  );
}

// What the server recorded of a run that ended without a reply: why it
// failed, or that it was stopped.
function EndNote({ status, text }: { status: string; text?: string }) {
  if (!text) return null;
  return status === "failed" ? (
    <pre className="error" data-testid="run-note">
      {text}
    </pre>
  ) : (
    <div className="muted" data-testid="run-note">
      {text}
    </div>
  );
}

// A run of this thread that left no reply, known only from the invocation
// list (the page did not watch it stream).
export function EndedRunView({ invocation: inv }: { invocation: Invocation }) {
  const u = usageOf(inv);
  return (
    <div className="msg msg-agent run ended" data-testid="run" data-invocation-id={inv.id} data-status={inv.status}>
      <div className="who">
        {inv.agentName || "Agent"}{" "}
        <span className={`status status-${inv.status}`} data-testid="run-status">
          {statusText(inv.status)}
        </span>
        {u && (
          <span className="muted usage" data-testid="run-usage">
            {" "}
            · <UsageText usage={u} />
          </span>
        )}
      </div>
      <EndNote status={inv.status} text={inv.output} />
      {inv.status === "failed" && isCliStartFailure(inv.output) && <CliStartHelp />}
    </div>
  );
}

export function RunView({ run, state, note }: { run: Run; state: ThreadState; note?: string }) {
  const [error, setError] = useState<string | null>(null);
  const [cancelling, setCancelling] = useState(false);
  const cancel = async () => {
    setCancelling(true);
    try {
      await invocations.cancel(run.invocationId);
      setError(null);
    } catch (e) {
      setError(errorText(e));
    } finally {
      setCancelling(false);
    }
  };
  const u = run.usage;
  return (
    <div className="msg msg-agent run" data-testid="run" data-invocation-id={run.invocationId} data-status={run.status}>
      <div className="who">
        {run.agentName || "Agent"} <span className={`status status-${run.status}`} data-testid="run-status">{statusText(run.status)}</span>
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
      {run.blocks.map((b, i) => (
        <BlockView key={`${b.id}-${i}`} block={b} answer={b.type === "question" ? answerFor(state, b, -1) : null} />
      ))}
      {run.live && run.blocks.length === 0 && <div className="muted">正在准备…</div>}
      {run.errorDetails ? <pre className="error">{run.errorDetails}</pre> : <EndNote status={run.status} text={note} />}
      {run.status === "failed" && isCliStartFailure(run.errorDetails || note) && <CliStartHelp />}
      {error && <div className="error">{error}</div>}
    </div>
  );
}
