import { dashboard, type ActiveThread, type Stats } from "../client/dashboard";
import { humanTasks } from "../client/humanTasks";
import { projects } from "../client/projects";
import { teams } from "../client/teams";
import { teamLabel, workingTeam } from "../team";
import { ErrorText, Link, formatTime, useLoad, useReloadOn } from "../ui";

const CARDS: [keyof Stats, string][] = [
  ["totalProjects", "项目"],
  ["activeThreads", "运行中的任务"],
  ["workflowTeams", "团队"],
  ["agentRoles", "Agent 角色"],
  ["totalSkills", "技能"],
  ["totalCommands", "命令"],
  ["totalSubagents", "子代理"],
  ["totalRules", "规约"],
];

// `waiting` names the pending tasks the navigation knows of: the card
// follows it.
export function DashboardPage({ waiting: known }: { waiting: string }) {
  const stats = useLoad((signal) => dashboard.stats(signal), []);
  const active = useLoad((signal) => dashboard.activeThreads(signal), []);
  // What waits for the person is told apart from what runs: an agent that
  // asked has ended its run and waits on the human task.
  const waiting = useLoad((signal) => humanTasks.list("pending", signal), []);
  const { reload } = waiting;
  useReloadOn(reload, known);
  const projectList = useLoad((signal) => projects.list(signal), []);
  const teamList = useLoad((signal) => teams.list(signal), []);
  const teamOf = (t: ActiveThread) =>
    teamList.data ? teamLabel(workingTeam(projectList.data?.find((p) => p.id === t.projectId)?.workflowTemplateId, t.workflowTemplateId, teamList.data)) : "";
  const s = stats.data;
  return (
    <section>
      <h2>概览</h2>
      <ErrorText error={stats.error ?? active.error ?? waiting.error} />
      {s && (
        <div className="stats">
          {CARDS.map(([k, label]) => (
            <div key={k} className="stat">
              <div className="n">{String(s[k] ?? 0)}</div>
              <div className="muted">{label}</div>
            </div>
          ))}
        </div>
      )}
      <div className="columns">
        <div className="card">
          <h3>今日 Agent 调用</h3>
          <ul>
            {(s?.todayAgentInteractions ?? []).map((a) => (
              <li key={a.agentId}>
                {a.agentName}：{a.count}
              </li>
            ))}
            {(s?.todayAgentInteractions ?? []).length === 0 && <li className="muted">暂无</li>}
          </ul>
        </div>
        <div className="card">
          <h3>今日团队使用</h3>
          <ul>
            {(s?.todayWorkflowUsage ?? []).map((w) => (
              <li key={w.workflowId}>
                {w.workflowName}：{w.count}
              </li>
            ))}
            {(s?.todayWorkflowUsage ?? []).length === 0 && <li className="muted">暂无</li>}
          </ul>
        </div>
        <div className="card">
          <h3>活跃任务</h3>
          <ul>
            {(active.data ?? []).map((t) => (
              <li key={t.id}>
                <Link to={`/threads/${t.id}`}>{t.name}</Link>{" "}
                <span className="muted">
                  {[teamOf(t), (t.currentAgentNames ?? []).join("、"), formatTime(t.updatedAt)].filter(Boolean).join(" · ")}
                </span>
              </li>
            ))}
            {(active.data ?? []).length === 0 && <li className="muted">暂无</li>}
          </ul>
        </div>
        <div className="card" data-testid="waiting-for-you">
          <h3>等待您回答（{(waiting.data ?? []).length}）</h3>
          <ul>
            {(waiting.data ?? []).map((t) => (
              <li key={t.id}>
                <Link to={`/threads/${t.threadId}`}>{t.threadName || t.threadId}</Link>{" "}
                <span className="muted">{[t.agentName, formatTime(t.createdAt)].filter(Boolean).join(" · ")}</span>
              </li>
            ))}
            {(waiting.data ?? []).length === 0 && <li className="muted">暂无</li>}
          </ul>
        </div>
      </div>
    </section>
  );
}
