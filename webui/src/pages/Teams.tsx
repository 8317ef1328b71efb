import { useState } from "react";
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
        <fieldset>
          <legend>成员（按顺序，第一个为入口 Agent）</legend>
          {(roles.data ?? []).map((r) => (
            <label key={r.id} className="option">
              <input
                type="checkbox"
                checked={members.includes(r.id)}
                onChange={() => setMembers((m) => (m.includes(r.id) ? m.filter((x) => x !== r.id) : [...m, r.id]))}
              />
              {r.name}
            </label>
          ))}
        </fieldset>
        <button type="submit" disabled={create.busy}>
          创建团队
        </button>
        <ErrorText error={create.error} />
      </form>
    </section>
  );
}
