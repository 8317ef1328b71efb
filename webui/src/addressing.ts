// What the composer reads to say where a typed message goes: the team that
// answers the thread and the roles (removed ones too), as the server knows
// them now. Teams and roles change in other tabs and on other machines; the
// server counts those changes in one revision and tells every open page of
// each ("routing_changed"); RoutingReader decides when to read again. The
// thread itself is read with the lists, so its own team is of the same
// moment as the teams it names. Typing reads nothing: reading every team
// and every role's patterns is megabytes at the bounds. Until what is held
// is known to be current the page says nothing rather than something false.
import { useEffect, useReducer, useRef } from "react";
import { agents, type Addressing } from "./client/agents";
import { projects } from "./client/projects";
import { teams } from "./client/teams";
import { threads } from "./client/threads";
import { RoutingReader, type RoutingSource } from "./routing";
import { workingTeam, type WorkingTeam } from "./team";

export interface Routing {
  team: WorkingTeam;
  roles: Addressing["roles"];
  removed: Addressing["removed"];
}

interface Wanted {
  threadId: string;
  projectId?: string;
}

const source: RoutingSource<Wanted, Routing> = {
  revision: async (signal) => (await agents.addressingRevision(signal)).revision,
  lists: async ({ threadId, projectId }, signal) => {
    const [thread, project, teamList, a] = await Promise.all([
      threads.get(threadId, signal),
      projectId ? projects.get(projectId, signal) : Promise.resolve(null),
      teams.list(signal),
      agents.addressing(signal),
    ]);
    return { team: workingTeam(project?.workflowTemplateId, thread.workflowTemplateId, teamList), roles: a.roles, removed: a.removed };
  },
};

// `thread` is null until the thread is read. `routing` is null while
// nothing current is held; `known` is the last read however old, for names
// and the team shown; `failed`: the last read failed (it is tried again).
// `heard(revision)` takes the revision of an event; `check()` asks the
// server for it (cheap); `fresh()` gives the lists as the server has them
// now, for a message about to go (null: that cannot be told).
export function useAddressing(thread: { id: string; projectId?: string } | null) {
  const [, changed] = useReducer((n: number) => n + 1, 0);
  const reader = useRef<RoutingReader<Wanted, Routing> | null>(null);
  reader.current ??= new RoutingReader(source, changed);
  const r = reader.current;
  const threadId = thread?.id;
  const projectId = thread?.projectId;
  useEffect(() => {
    r.use(threadId ? `${threadId}/${projectId ?? ""}` : null, threadId ? { threadId, projectId } : null);
  }, [r, threadId, projectId]);
  useEffect(() => {
    r.open();
    return () => r.close();
  }, [r]);

  // A hidden tab's socket may have been closed or its events dropped.
  useEffect(() => {
    const onShow = () => {
      if (document.visibilityState === "visible") void r.check();
    };
    document.addEventListener("visibilitychange", onShow);
    return () => document.removeEventListener("visibilitychange", onShow);
  }, [r]);

  return {
    routing: r.current(),
    known: r.known(),
    failed: r.failed(),
    heard: (revision: string) => r.heard(revision),
    check: () => r.check(),
    fresh: () => r.fresh(),
  };
}
