import { useEffect, useRef, useState } from "react";
import { agents } from "../client/agents";
import { teams as teamsApi } from "../client/teams";
import { ErrorText, useAction, useLoad } from "../ui";
import { ExportTeamButton } from "../components/Packages";

export function TeamsPage() {
  const teams = useLoad((signal) => teamsApi.list(signal), []);
  const roles = useLoad((signal) => agents.list(signal), []);
  const [name, setName] = useState("");
  const [description, setDescription] = useState("");
  const [members, setMembers] = useState<string[]>([]);
  const create = useAction();
  const row = useAction();
  const roleName = (id: string) => roles.data?.find((r) => r.id === id)?.name ?? id.slice(0, 8);

  return (
    <section>
      <h2>团队（工作流模板）</h2>
      <ErrorText error={teams.error} />
      <table className="list">
        <thead>
          <tr>
            <th>名称</th>
            <th>成员</th>
            <th>说明</th>
            <th />
          </tr>
        </thead>
        <tbody>
          {(teams.data ?? []).map((t) => (
            <tr key={t.id}>
              <td>
                {t.name}
                {t.isDefault && <span className="tag">默认</span>}
                {t.isSystem && <span className="tag">系统</span>}
              </td>
              <td>{(t.agentIds ?? []).map(roleName).join("、")}</td>
              <td className="muted">{t.description}</td>
              <td>
                <ExportTeamButton team={t} />
                {!t.isSystem && (
                  <button
                    type="button"
                    className="danger"
                    onClick={() => {
                      if (confirm(`删除团队“${t.name}”？`)) void row.act(() => teamsApi.remove(t.id)).then((ok) => ok && teams.reload());
                    }}
                  >
                    删除
                  </button>
                )}
              </td>
            </tr>
          ))}
        </tbody>
      </table>
      <ErrorText error={row.error} />
      <h3>新建团队</h3>
      <form
        className="form"
        onSubmit={(e) => {
          e.preventDefault();
          void create.act(() => teamsApi.create({ name, description, agentIds: members })).then((ok) => {
            if (!ok) return;
            setName("");
            setDescription("");
            setMembers([]);
            teams.reload();
          });
        }}
      >
        <label>
          名称
          <input value={name} onChange={(e) => setName(e.target.value)} />
        </label>
        <label>
          说明
          <input value={description} onChange={(e) => setDescription(e.target.value)} />
        </label>
        <fieldset className="members">
          <legend>成员（按顺序，第一个为入口 Agent）</legend>
          {(roles.data ?? []).map((r) => (
            <label key={r.id} className="check">
              <input
                type="checkbox"
                checked={members.includes(r.id)}
                onChange={() => setMembers((m) => (m.includes(r.id) ? m.filter((x) => x !== r.id) : [...m, r.id]))}
              />
              {r.name}
            </label>
          ))}
          <MemberOrder members={members} name={roleName} onChange={setMembers} />
        </fieldset>
        <button type="submit" disabled={create.busy}>
          创建团队
        </button>
        <ErrorText error={create.error} />
      </form>
    </section>
  );
}

// The chosen members in their order, numbered, the first marked as the
// entry agent; each moves up or down with its buttons. Focus stays with the
// member moved, on the button that can still move it.
function MemberOrder({ members, name, onChange }: { members: string[]; name: (id: string) => string; onChange: (m: string[]) => void }) {
  const list = useRef<HTMLOListElement>(null);
  const [focus, setFocus] = useState<{ id: string; dir: "up" | "down" } | null>(null);
  useEffect(() => {
    if (!focus || !list.current) return;
    const at = members.indexOf(focus.id);
    const dir = (focus.dir === "up" && at === 0) || (focus.dir === "down" && at === members.length - 1) ? (focus.dir === "up" ? "down" : "up") : focus.dir;
    list.current.querySelector<HTMLButtonElement>(`li[data-id="${focus.id}"] button[data-dir="${dir}"]`)?.focus();
    setFocus(null);
  }, [focus, members]);
  if (members.length === 0) return <p className="hint">勾选的成员按勾选顺序排列，可在这里调整。</p>;
  const move = (i: number, dir: "up" | "down") => {
    const j = dir === "up" ? i - 1 : i + 1;
    const next = members.slice();
    [next[i], next[j]] = [next[j], next[i]];
    onChange(next);
    setFocus({ id: members[i], dir });
  };
  return (
    <ol className="member-order" aria-label="成员顺序" ref={list} data-testid="member-order">
      {members.map((id, i) => (
        <li key={id} data-id={id} className="member-chip">
          <span className="member-n" aria-hidden="true">
            {i + 1}
          </span>
          <span className="member-name">{name(id)}</span>
          {i === 0 && <span className="tag">入口</span>}
          <button type="button" className="small" data-dir="up" aria-label={`上移 ${name(id)}`} disabled={i === 0} onClick={() => move(i, "up")}>
            ↑
          </button>
          <button
            type="button"
            className="small"
            data-dir="down"
            aria-label={`下移 ${name(id)}`}
            disabled={i === members.length - 1}
            onClick={() => move(i, "down")}
          >
            ↓
          </button>
        </li>
      ))}
    </ol>
  );
}
