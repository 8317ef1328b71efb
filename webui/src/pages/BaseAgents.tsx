import { useEffect, useRef, useState } from "react";
import { agents, type AgentRole } from "../client/agents";
import { baseAgents, type BaseAgent } from "../client/baseAgents";
import { AGENT_TYPES, agentLabel } from "../catalogue";
import { ErrorText, useAction, useLoad } from "../ui";
import { rolesOn } from "../components/CliHelp";
import { connectionFailure, RAW_LABEL } from "../invocations";

const EMPTY = { name: "", type: "claude_code", cliPath: "", apiToken: "", apiUrl: "", defaultModel: "" };

export function BaseAgentsPage() {
  const bases = useLoad((signal) => baseAgents.list(signal), []);
  const roles = useLoad((signal) => agents.list(signal), []);
  const [editing, setEditing] = useState<string | null>(null);
  const types = useLoad((signal) => baseAgents.types(signal), []);
  const [form, setForm] = useState(EMPTY);
  const [results, setResults] = useState<Record<string, string>>({});
  // The server's text of a failed connection test, shown under the page's
  // words for it while those words are the row's result.
  const [raws, setRaws] = useState<Record<string, { shown: string; raw: string }>>({});
  const create = useAction();
  const row = useAction();
  const set = (k: keyof typeof EMPTY) => (e: { target: { value: string } }) => setForm({ ...form, [k]: e.target.value });
  // The registered types with their display names; the page's own labels
  // until the server's list arrives.
  const typeList: [string, string][] = (types.data ?? AGENT_TYPES.map(([type, name]) => ({ type, name }))).map((t) => [t.type, t.name || agentLabel(t.type)]);
  const typeName = (t: string) => typeList.find(([k]) => k === t)?.[1] ?? agentLabel(t);

  const test = async (b: BaseAgent) => {
    setResults((r) => ({ ...r, [b.id]: "测试中…" }));
    const failed = (message: string) => {
      const { words, raw } = connectionFailure(message);
      const shown = `连接失败：${words}`;
      setResults((r) => ({ ...r, [b.id]: shown }));
      if (raw) setRaws((r) => ({ ...r, [b.id]: { shown, raw } }));
    };
    try {
      const res = await baseAgents.test(b.id);
      // The server's success text only says the same again.
      if (res.success) setResults((r) => ({ ...r, [b.id]: "连接成功" }));
      else failed(res.message);
    } catch (e) {
      failed(e instanceof Error ? e.message : String(e));
    }
  };

  // Every agent role that does not name this base agent moves onto it (one
  // that runs on it only as the default is pinned to it), once the person
  // has read which roles those are.
  const moveRoles = (b: BaseAgent) =>
    row.act(async () => {
      const all = await agents.list();
      const moving = all.filter((r) => r.baseAgentId !== b.id);
      if (moving.length === 0) {
        setResults((r) => ({ ...r, [b.id]: "所有角色已经在用它" }));
        return;
      }
      const ask = `把这 ${moving.length} 个角色改用“${b.name}”？\n${moving.map((r) => `${r.name}（现用 ${baseOf(r)}）`).join("\n")}\n它们之后的运行都将使用“${b.name}”的命令行工具。`;
      if (!confirm(ask)) return;
      const res = await agents.moveToBase(moving.map((r) => r.id), b.id);
      setResults((r) => ({ ...r, [b.id]: `已移动 ${moving.length - (res.failed ?? 0)} 个角色` }));
      roles.reload();
    });
  const baseOf = (r: AgentRole) => (bases.data ?? []).find((b) => rolesOn(b, [r], bases.data ?? []).length > 0)?.name ?? "默认";
  const remove = (b: BaseAgent) => {
    const users = rolesOn(b, roles.data ?? [], bases.data ?? []);
    const ask = users.length
      ? `删除“${b.name}”？角色 ${users.map((r) => r.name).join("、")} 正在用它：请先让它们改用其他基础 Agent，否则服务器会拒绝删除。`
      : `删除“${b.name}”？没有角色在用它。`;
    if (confirm(ask)) void row.act(() => baseAgents.remove(b.id)).then((ok) => ok && bases.reload());
  };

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
            <th>使用它的角色</th>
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
              <td data-testid="base-agent-roles">
                {rolesOn(b, roles.data ?? [], bases.data ?? [])
                  .map((r) => r.name)
                  .join("、") || <span className="muted">无</span>}
              </td>
              <td>
                <button type="button" aria-expanded={editing === b.id} onClick={() => setEditing(editing === b.id ? null : b.id)}>
                  编辑
                </button>
                <button type="button" onClick={() => void test(b)}>
                  连接测试
                </button>
                <button type="button" onClick={() => void row.act(() => baseAgents.setDefault(b.id)).then((ok) => ok && bases.reload())}>
                  设为默认
                </button>
                <button type="button" onClick={() => void moveRoles(b)}>
                  所有角色改用它
                </button>
                <button type="button" className="danger" onClick={() => remove(b)}>
                  删除
                </button>
                {results[b.id] && (
                  <div className="hint" data-testid="base-agent-result">
                    {results[b.id]}
                    {raws[b.id]?.shown === results[b.id] && (
                      <div className="raw-text" data-testid="base-agent-raw">
                        {RAW_LABEL}
                        <code>{raws[b.id].raw}</code>
                      </div>
                    )}
                  </div>
                )}
              </td>
            </tr>
          ))}
        </tbody>
      </table>
      <ErrorText error={row.error} />
      {(bases.data ?? [])
        .filter((b) => b.id === editing)
        .map((b) => (
          <EditBaseAgent
            key={b.id}
            agent={b}
            types={typeList}
            onDone={(saved) => {
              setEditing(null);
              if (saved) {
                const dropped = b.tokenSet && !saved.tokenSet;
                setResults((r) => ({ ...r, [b.id]: dropped ? "已保存；已保存的 Token 已清除，请重新填写 Token 后再做连接测试" : "已保存，可以点“连接测试”确认" }));
                bases.reload();
              }
            }}
          />
        ))}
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

// The scheme, host and port of an address; the server drops a stored token
// when the address moves to another one, since the token was given for the
// old host.
function origin(url: string): string {
  try {
    return new URL(url.trim()).origin;
  } catch {
    return url.trim();
  }
}

// Every field the update route takes. The token is never shown: the form
// says whether one is stored, and a new one replaces it or it is cleared.
// `onDone` gets the saved base agent, or null when the person cancelled.
function EditBaseAgent({ agent: b, types, onDone }: { agent: BaseAgent; types: [string, string][]; onDone: (saved: BaseAgent | null) => void }) {
  const [form, setForm] = useState({
    name: b.name,
    type: b.type,
    cliPath: b.cliPath,
    apiUrl: b.apiUrl ?? "",
    defaultModel: b.defaultModel,
    gitBashPath: b.gitBashPath ?? "",
    maxTokens: String(b.maxTokens ?? ""),
    timeoutMinutes: String(b.timeoutMinutes ?? ""),
  });
  const [token, setToken] = useState("");
  const [clearToken, setClearToken] = useState(false);
  const save = useAction();
  const set = (k: keyof typeof form) => (e: { target: { value: string } }) => setForm({ ...form, [k]: e.target.value });
  const submit = () =>
    save.act(async () => {
      const whole = (t: string) => (/^\d+$/.test(t.trim()) ? Number(t.trim()) : NaN);
      const maxTokens = whole(form.maxTokens);
      const timeoutMinutes = whole(form.timeoutMinutes);
      if (!(maxTokens > 0) || !(timeoutMinutes > 0)) throw new Error("最大 Token 数和超时分钟数须是正整数");
      const saved = await baseAgents.update(b.id, {
        ...form,
        maxTokens,
        timeoutMinutes,
        ...(clearToken ? { apiToken: "" } : token ? { apiToken: token } : {}),
      });
      onDone(saved);
    });
  const tokenWillClear = b.tokenSet && !clearToken && !token && origin(form.apiUrl) !== origin(b.apiUrl ?? "");
  // The form opens below the table: with many base agents it would start out
  // of sight.
  const ref = useRef<HTMLFormElement>(null);
  useEffect(() => {
    ref.current?.scrollIntoView({ block: "start" });
    ref.current?.querySelector<HTMLInputElement>("input")?.focus({ preventScroll: true });
  }, []);
  return (
    <form
      ref={ref}
      className="form card"
      data-testid="base-agent-edit"
      aria-label={`编辑基础 Agent ${b.name}`}
      onSubmit={(e) => {
        e.preventDefault();
        void submit();
      }}
    >
      <h3>编辑“{b.name}”</h3>
      <label>
        名称
        <input name="editName" value={form.name} onChange={set("name")} />
      </label>
      <label>
        类型
        <select name="editType" value={form.type} onChange={set("type")}>
          {types.map(([t, name]) => (
            <option key={t} value={t}>
              {name}
            </option>
          ))}
        </select>
      </label>
      <label>
        CLI 路径
        <input name="editCliPath" className="mono" value={form.cliPath} onChange={set("cliPath")} />
        <span className="hint">服务器上的完整路径，或服务器 PATH 中的命令名</span>
      </label>
      <label>
        API 地址
        <input name="editApiUrl" value={form.apiUrl} onChange={set("apiUrl")} />
      </label>
      <fieldset className="token">
        <legend>API Token</legend>
        <div data-testid="token-state">{b.tokenSet ? "已设置（不显示）" : "未设置"}</div>
        <label>
          {b.tokenSet ? "新的 Token（留空则不改）" : "Token（可选）"}
          <input name="editApiToken" type="password" autoComplete="off" value={token} disabled={clearToken} onChange={(e) => setToken(e.target.value)} />
        </label>
        {b.tokenSet && (
          <label className="check">
            <input type="checkbox" checked={clearToken} onChange={(e) => setClearToken(e.target.checked)} />
            清除已保存的 Token
          </label>
        )}
        {tokenWillClear && (
          <div className="caution" role="status" data-testid="token-will-clear">
            API 地址改到了另一个主机：保存时会清除已保存的 Token（它是为原地址设置的）。如需保留，请在上面重新填写。
          </div>
        )}
      </fieldset>
      <label>
        默认模型
        <input name="editDefaultModel" value={form.defaultModel} onChange={set("defaultModel")} />
      </label>
      <label>
        Git Bash 路径（仅 Windows 服务器）
        <input name="editGitBashPath" className="mono" value={form.gitBashPath} onChange={set("gitBashPath")} />
      </label>
      <label>
        最大 Token 数
        <input name="editMaxTokens" inputMode="numeric" value={form.maxTokens} onChange={set("maxTokens")} />
      </label>
      <label>
        超时（分钟）
        <input name="editTimeoutMinutes" inputMode="numeric" value={form.timeoutMinutes} onChange={set("timeoutMinutes")} />
      </label>
      <div>
        <button type="submit" disabled={save.busy}>
          保存
        </button>
        <button type="button" onClick={() => onDone(null)}>
          取消
        </button>
      </div>
      <ErrorText error={save.error} />
    </form>
  );
}
