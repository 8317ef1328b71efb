import { useState } from "react";
import { agents, type AgentRole } from "../client/agents";
import { baseAgents } from "../client/baseAgents";
import { RoleBindings } from "../components/CatalogueBindings";
import { ErrorText, useAction, useLoad } from "../ui";
import { ConfigGenPanel } from "../components/ConfigGen";

const EMPTY = { name: "", role: "", description: "", systemPrompt: "", baseAgentId: "", mentionPatterns: "" };

// Patterns are typed one per line or separated by commas. The suggestion is
// "@" and the role's name, the way people address it.
function patternList(text: string): string[] {
  return text
    .split(/[\n,，]/)
    .map((p) => p.trim())
    .filter(Boolean);
}

export function AgentsPage() {
  const roles = useLoad((signal) => agents.list(signal), []);
  const bases = useLoad((signal) => baseAgents.list(signal), []);
  const [form, setForm] = useState(EMPTY);
  const [editing, setEditing] = useState<string | null>(null);
  const save = useAction();
  const row = useAction();
  const [binding, setBinding] = useState<AgentRole | null>(null);
  const baseName = (id: string) => bases.data?.find((b) => b.id === id)?.name ?? "（默认）";
  // The default base agent, and for a new role the one its select starts at:
  // the default while its CLI is found, else the first whose CLI is.
  const fallback = bases.data?.find((b) => b.is_default);
  const working = fallback?.cliFound === false ? bases.data?.find((b) => b.cliFound !== false) : undefined;
  const baseValue = form.baseAgentId || (!editing && working ? working.id : "");
  const missing = (b: { cliFound?: boolean }) => (b.cliFound === false ? "（服务器上找不到它的 CLI）" : "");
  const suggested = form.name.trim() ? `@${form.name.trim().replace(/\s+/g, "")}` : "";
  const set = (k: keyof typeof EMPTY) => (e: { target: { value: string } }) => setForm({ ...form, [k]: e.target.value });

  const submit = async () => {
    const { mentionPatterns, name, role, description, systemPrompt } = form;
    const rest = { name, role, description, systemPrompt };
    const baseAgentId = baseValue;
    // A new role left without patterns gets the suggested one, so it can be
    // addressed at all.
    const patterns = patternList(mentionPatterns);
    if (!editing && patterns.length === 0 && suggested) patterns.push(suggested);
    const body = { ...rest, mentionPatterns: patterns, ...(baseAgentId && { baseAgentId }) };
    const ok = await save.act(() => (editing ? agents.update(editing, body) : agents.create(body)));
    if (ok) {
      setForm(EMPTY);
      setEditing(null);
      roles.reload();
    }
  };

  return (
    <section>
      <h2>Agent 角色</h2>
      <ErrorText error={roles.error} />
      <table className="list">
        <thead>
          <tr>
            <th>名称</th>
            <th>角色</th>
            <th>@ 提及</th>
            <th>基础 Agent</th>
            <th>说明</th>
            <th />
          </tr>
        </thead>
        <tbody>
          {(roles.data ?? []).map((r) => (
            <tr key={r.id}>
              <td>
                {r.name}
                {r.isDefault && <span className="tag">默认</span>}
                {r.isSystem && <span className="tag">系统</span>}
              </td>
              <td className="mono">{r.role}</td>
              <td className="mono" data-testid="mention-patterns">{(r.mentionPatterns ?? []).join(" ")}</td>
              <td>{baseName(r.baseAgentId)}</td>
              <td className="muted">{r.description}</td>
              <td>
                <button
                  type="button"
                  onClick={() => {
                    setEditing(r.id);
                    setForm({
                      name: r.name,
                      role: r.role,
                      description: r.description,
                      systemPrompt: r.systemPrompt,
                      baseAgentId: r.baseAgentId === "00000000-0000-0000-0000-000000000000" ? "" : r.baseAgentId,
                      mentionPatterns: (r.mentionPatterns ?? []).join("\n"),
                    });
                  }}
                >
                  编辑
                </button>
                <button type="button" onClick={() => setBinding(r)}>
                  绑定
                </button>
                <button
                  type="button"
                  className="danger"
                  onClick={() => {
                    if (confirm(`删除角色“${r.name}”？这个角色正在运行的 Agent 会被停止。`)) void row.act(() => agents.remove(r.id)).then((ok) => ok && roles.reload());
                  }}
                >
                  删除
                </button>
              </td>
            </tr>
          ))}
        </tbody>
      </table>
      {binding && <RoleBindings key={binding.id} role={binding} onClose={() => setBinding(null)} />}
      <ErrorText error={row.error} />
      <ConfigGenPanel roles={roles.data ?? []} />
      <h3>{editing ? "编辑角色" : "新建角色"}</h3>
      <form
        className="form"
        onSubmit={(e) => {
          e.preventDefault();
          void submit();
        }}
      >
        <label>
          名称
          <input value={form.name} onChange={set("name")} />
        </label>
        <label>
          角色标识
          <input value={form.role} onChange={set("role")} />
        </label>
        <label>
          基础 Agent
          <select value={baseValue} onChange={set("baseAgentId")}>
            <option value="">{fallback ? `（默认：${fallback.name}${missing(fallback)}）` : "（默认）"}</option>
            {(bases.data ?? []).map((b) => (
              <option key={b.id} value={b.id}>
                {b.name}
                {missing(b)}
              </option>
            ))}
          </select>
        </label>
        <label>
          @ 提及方式（每行一个）
          <textarea
            value={form.mentionPatterns}
            onChange={set("mentionPatterns")}
            rows={2}
            placeholder={suggested || "@名称"}
          />
        </label>
        <label>
          说明
          <input value={form.description} onChange={set("description")} />
        </label>
        <label>
          系统提示词
          <textarea value={form.systemPrompt} onChange={set("systemPrompt")} rows={5} />
        </label>
        <button type="submit" disabled={save.busy}>
          {editing ? "保存" : "创建"}
        </button>
        {editing && (
          <button
            type="button"
            onClick={() => {
              setEditing(null);
              setForm(EMPTY);
            }}
          >
            取消编辑
          </button>
        )}
        <ErrorText error={save.error} />
      </form>
    </section>
  );
}
