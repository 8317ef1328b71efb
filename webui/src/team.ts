// The team that answers a thread's messages: its project's team when the
// project names one, else the thread's own, else the default team. A
// thread's own choice counts only in a project without a team.
import type { Team } from "./client/teams";

export interface WorkingTeam {
  team: Team | null;
  from: "project" | "thread" | "default";
  // The thread names a team that does not answer it (its project's does).
  overridden: Team | null;
}

export function workingTeam(projectTeamId: string | undefined, threadTeamId: string | undefined, teams: Team[]): WorkingTeam {
  const byId = (id?: string) => (id ? (teams.find((t) => t.id === id) ?? null) : null);
  if (projectTeamId) {
    const own = threadTeamId && threadTeamId !== projectTeamId ? byId(threadTeamId) : null;
    return { team: byId(projectTeamId), from: "project", overridden: own };
  }
  if (threadTeamId) return { team: byId(threadTeamId), from: "thread", overridden: null };
  return { team: teams.find((t) => t.isDefault) ?? null, from: "default", overridden: null };
}

const FROM: Record<WorkingTeam["from"], string> = { project: "项目的团队", thread: "任务的团队", default: "默认团队" };

export function teamLabel(w: WorkingTeam): string {
  return w.team ? `${w.team.name}（${FROM[w.from]}）` : "未指定团队";
}
