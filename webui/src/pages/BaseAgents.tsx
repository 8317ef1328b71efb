import { useState } from "react";
import { agents } from "../client/agents";
import { baseAgents, type BaseAgent } from "../client/baseAgents";
import { AGENT_TYPES, agentLabel } from "../catalogue";
import { ErrorText, useAction, useLoad } from "../ui";

const EMPTY = { name: "", type: "claude_code", cliPath: "", apiToken: "", apiUrl: "", defaultModel: "" };

export function BaseAgentsPage() {
  const bases = useLoad((signal) => baseAgents.list(signal), []);
  const types = useLoad((signal) => baseAgents.types(signal), []);
  const [form, setForm] = useState(EMPTY);
  const [results, setResults] = useState<Record<string, string>>({});
  const create = useAction();
  const row = useAction();
  const set = (k: keyof typeof EMPTY) => (e: { target: { value: string } }) => setForm({ ...form, [k]: e.target.value });
  // The registered types with their display names; the page's own labels
  // until the server's list arrives.
  const typeList: [string, string][] = (types.data ?? AGENT_TYPES.map(([type, name]) => ({ type, name }))).map((t) => [t.type, t.name || agentLabel(t.type)]);
  const typeName = (t: string) => typeList.find(([k]) => k === t)?.[1] ?? agentLabel(t);

  const test = async (b: BaseAgent) => {
    setResults((r) => ({ ...r, [b.id]: "测试中…" }));
    try {
      const res = await baseAgents.test(b.id);
      // The server's success text only says the same again.
      setResults((r) => ({ ...r, [b.id]: res.success ? "连接成功" : `连接失败：${res.message}` }));
    } catch (e) {
      setResults((r) => ({ ...r, [b.id]: `连接失败：${e instanceof Error ? e.message : String(e)}` }));
    }
  };

  // Every agent role moves onto this base agent.
  const moveRoles = (b: BaseAgent) =>
    row.act(async () => {
      const roles = await agents.list();
      const res = await agents.moveToBase(roles.map((r) => r.id), b.id);
      setResults((r) => ({ ...r, [b.id]: `已移动 ${roles.length - (res.failed ?? 0)} 个角色` }));
    });

  return (
    <section>
      <h2>基础 Agent</h2>
      <ErrorText error={bases.error} />
      <table className="list" data-testid="base-agent-list">
        <thead>
          <tr>
            <th>名称</th>
            <th>类型</th>
            <th>CLI 路径</th>
            <th />
          </tr>
        </thead>
        <tbody>
          {(bases.data ?? []).map((b) => (
            <tr key={b.id}>
              <td>
                {b.name}
                {b.is_default && <span className="tag">默认</span>}
              </td>
              <td>{typeName(b.type)}</td>
              <td className="mono">
                {b.cliPath}
                {b.cliFound === false && (
                  <div className="error" data-testid="cli-missing">
                    服务器上找不到这个命令行工具
                  </div>
                )}
              </td>
              <td>
                <button type="button" onClick={() => void test(b)}>
                  连接测试
                </button>
                <button type="button" onClick={() => void row.act(() => baseAgents.setDefault(b.id)).then((ok) => ok && bases.reload())}>
                  设为默认
                </button>
                <button type="button" onClick={() => void moveRoles(b)}>
                  所有角色改用它
                </button>
                <button
                  type="button"
                  className="danger"
                  onClick={() => {
                    if (confirm(`删除“${b.name}”？`)) void row.act(() => baseAgents.remove(b.id)).then((ok) => ok && bases.reload());
                  }}
                >
                  删除
                </button>
                {results[b.id] && <div className="hint">{results[b.id]}</div>}
              </td>
            </tr>
          ))}
        </tbody>
      </table>
      <ErrorText error={row.error} />
      <h3>新建基础 Agent</h3>
      <form
        className="form"
        onSubmit={(e) => {
          e.preventDefault();
          void create.act(() => baseAgents.create(form)).then((ok) => {
            if (!ok) return;
            setForm(EMPTY);
            bases.reload();
          });
        }}
      >
        <label>
          名称
          <input value={form.name} onChange={set("name")} />
        </label>
        <label>
          类型
          <select value={form.type} onChange={set("type")}>
            {typeList.map(([t, name]) => (
              <option key={t} value={t}>
                {name}
              </option>
            ))}
          </select>
        </label>
        <label>
          CLI 路径
          <input className="mono" value={form.cliPath} onChange={set("cliPath")} />
        </label>
        <label>
          API 地址
          <input value={form.apiUrl} onChange={set("apiUrl")} />
        </label>
        <label>
          API Token
          <input type="password" autoComplete="off" value={form.apiToken} onChange={set("apiToken")} />
        </label>
        <label>
          默认模型
          <input value={form.defaultModel} onChange={set("defaultModel")} />
        </label>
        <button type="submit" disabled={create.busy}>
          创建
        </button>
        <ErrorText error={create.error} />
      </form>
    </section>
  );
}
