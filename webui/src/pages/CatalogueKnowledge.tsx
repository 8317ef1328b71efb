// Knowledge bases: the list, creating one, and a test query against a base.
import { useState } from "react";
import { knowledge, type KnowledgeBase, type KnowledgeQueryResult } from "../client/catalogue";
import { stateLabel } from "../catalogue";
import { ErrorText, formatTime, useAction, useLoad } from "../ui";
import { DeleteButton } from "../components/CatalogueParts";
import { FieldsForm } from "../components/FieldsForm";

const TYPES: [string, string][] = [
  ["api", "HTTP API"],
  ["mcp", "MCP"],
  ["git", "Git"],
];
const typeLabel = (t: string) => TYPES.find(([k]) => k === t)?.[1] ?? t;

export function KnowledgeTab() {
  const list = useLoad((signal) => knowledge.list(signal), []);
  const [testing, setTesting] = useState<KnowledgeBase | null>(null);
  const row = useAction();

  return (
    <>
      <ErrorText error={list.error} />
      <table className="list">
        <thead>
          <tr>
            <th>名称</th>
            <th>类型</th>
            <th>查询端点</th>
            <th>状态</th>
            <th>查询次数</th>
            <th />
          </tr>
        </thead>
        <tbody>
          {(list.data?.data ?? []).map((k) => (
            <tr key={k.id}>
              <td>
                {k.displayName || k.name}
                {k.displayName && <span className="mono muted"> {k.name}</span>}
                {k.description && <div className="muted">{k.description}</div>}
              </td>
              <td>{typeLabel(k.type)}</td>
              <td className="mono">{k.queryEndpoint || k.config?.endpoint}</td>
              <td>{stateLabel(k.status)}</td>
              <td>
                {k.queryCount}
                {k.lastQueryAt && <div className="muted">{formatTime(k.lastQueryAt)}</div>}
              </td>
              <td>
                <button type="button" onClick={() => setTesting(k)}>
                  测试查询
                </button>
                <DeleteButton
                  question={`删除知识库“${k.displayName || k.name}”？`}
                  action={row}
                  remove={() => knowledge.remove(k.id)}
                  onDone={() => {
                    if (testing?.id === k.id) setTesting(null);
                    list.reload();
                  }}
                />
              </td>
            </tr>
          ))}
          {list.data?.data.length === 0 && (
            <tr>
              <td colSpan={6} className="muted">
                没有知识库
              </td>
            </tr>
          )}
        </tbody>
      </table>
      <ErrorText error={row.error} />
      {testing && <QueryPanel key={testing.id} base={testing} onDone={list.reload} />}
      <CreateKnowledgeBase onDone={list.reload} />
    </>
  );
}

function QueryPanel({ base, onDone }: { base: KnowledgeBase; onDone: () => void }) {
  const [query, setQuery] = useState("");
  const [limit, setLimit] = useState("5");
  const [result, setResult] = useState<KnowledgeQueryResult | null>(null);
  const run = useAction();
  return (
    <div className="card" data-testid="knowledge-query">
      <h3>测试查询：{base.displayName || base.name}</h3>
      <form
        className="form inline"
        onSubmit={(e) => {
          e.preventDefault();
          void run.act(async () => {
            setResult(null);
            setResult(await knowledge.query(base.id, query, Number(limit) || 0));
            onDone();
          });
        }}
      >
        <label>
          查询内容
          <input value={query} onChange={(e) => setQuery(e.target.value)} />
        </label>
        <label>
          条数
          <input type="number" min={1} value={limit} onChange={(e) => setLimit(e.target.value)} />
        </label>
        <button type="submit" disabled={run.busy}>
          {run.busy ? "查询中…" : "查询"}
        </button>
      </form>
      <ErrorText error={run.error} />
      {result && (
        <div>
          <p className="muted">
            共 {result.total} 条{result.source && ` · 来源 ${result.source}`}
          </p>
          <ErrorText error={result.error ?? null} />
          <ol>
            {(result.results ?? []).map((r, i) => (
              <li key={i}>
                <strong>{r.url ? <a href={r.url} target="_blank" rel="noreferrer noopener">{r.title || r.url}</a> : r.title}</strong>
                <span className="muted"> · 相关度 {r.relevance.toFixed(2)}</span>
                <div>{r.content}</div>
              </li>
            ))}
          </ol>
        </div>
      )}
    </div>
  );
}

const EMPTY = { name: "", displayName: "", description: "", type: "api", queryEndpoint: "", token: "" };

function CreateKnowledgeBase({ onDone }: { onDone: () => void }) {
  return (
    <FieldsForm
      title="新建知识库"
      className="form"
      initial={EMPTY}
      fields={[
        { kind: "text", key: "name", label: "知识库标识" },
        { kind: "text", key: "displayName", label: "显示名称" },
        { kind: "text", key: "description", label: "知识库说明" },
        { kind: "choice", key: "type", label: "知识库类型", options: TYPES },
        { kind: "text", key: "queryEndpoint", label: "查询端点", placeholder: "https://…" },
        { kind: "secret", key: "token" },
      ]}
      submit={({ token, ...rest }) => knowledge.create(token ? { ...rest, config: { token } } : rest)}
      onDone={onDone}
      button="创建知识库"
      busyButton="创建中…"
    />
  );
}
