import { useState } from "react";
import { api, errorText } from "../api";
import { answerFor, type ContentBlock, type Run, type ThreadState } from "../merge";
import { Markdown } from "../markdown";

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
    case "tool_use":
      return (
        <details className={`block block-tool${block.isError ? " is-error" : ""}`} data-block-id={block.id} data-testid="block-tool">
          <summary>
            工具 {block.toolName} <span className="muted">{block.status === "streaming" ? "执行中…" : block.isError ? "出错" : "完成"}</span>
          </summary>
          <div className="label">输入</div>
          <pre>{JSON.stringify(block.input ?? {}, null, 2)}</pre>
          {block.output !== undefined && (
            <>
              <div className="label">结果</div>
              <pre>{block.output}</pre>
            </>
          )}
        </details>
      );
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

export function RunView({ run, state }: { run: Run; state: ThreadState }) {
  const [error, setError] = useState<string | null>(null);
  const [cancelling, setCancelling] = useState(false);
  const cancel = async () => {
    setCancelling(true);
    try {
      await api("POST", `/invocations/${run.invocationId}/cancel`);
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
            · 输入 {u.inputTokens} / 输出 {u.outputTokens} tokens{u.costUsd ? ` · $${u.costUsd.toFixed(4)}` : ""}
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
      {run.errorDetails && <pre className="error">{run.errorDetails}</pre>}
      {error && <div className="error">{error}</div>}
    </div>
  );
}
