// What the composer reads to say where a typed message goes: the team that
// answers the thread and the roles (removed ones too), as the server knows
// them now. Teams and roles change in other tabs and on other machines, so
// what was read goes stale: typing asks for it again, and until the answer
// comes the page says nothing rather than something false.
import { useCallback, useEffect, useRef, useState } from "react";
import { agents, type Addressing } from "./client/agents";
import { projects } from "./client/projects";
import { teams } from "./client/teams";
import { workingTeam, type WorkingTeam } from "./team";

// How long what was read stands for the server's word.
const FRESH_MS = 1500;

export interface Routing {
  team: WorkingTeam;
  roles: Addressing["roles"];
  removed: Addressing["removed"];
}

// `thread` is null until the thread is read. `routing` is null while
// nothing current is held (never read, or a new read on its way); `touch()` (on every keystroke) reads again once
// what is held is older than FRESH_MS.
export function useAddressing(thread: { projectId?: string; workflowTemplateId?: string } | null) {
  const [held, setHeld] = useState<{ routing: Routing; at: number } | null>(null);
  const [stale, setStale] = useState(false);
  const inflight = useRef<AbortController | null>(null);
  const ready = thread !== null;
  const projectId = thread?.projectId;
  const threadTeam = thread?.workflowTemplateId;

  const load = useCallback(() => {
    if (!ready) return;
    inflight.current?.abort();
    const ctl = new AbortController();
    inflight.current = ctl;
    const { signal } = ctl;
    Promise.all([projectId ? projects.get(projectId, signal) : Promise.resolve(null), teams.list(signal), agents.addressing(signal)]).then(
      ([project, teamList, a]) => {
        if (signal.aborted) return;
        setHeld({ routing: { team: workingTeam(project?.workflowTemplateId, threadTeam, teamList), roles: a.roles, removed: a.removed }, at: Date.now() });
        setStale(false);
      },
      () => {},
    ).finally(() => {
      if (inflight.current === ctl) inflight.current = null;
    });
  }, [ready, projectId, threadTeam]);

  useEffect(() => {
    load();
    return () => inflight.current?.abort();
  }, [load]);

  const heldAt = held?.at ?? 0;
  const touch = useCallback(() => {
    // A read on its way answers every keystroke meanwhile.
    if (inflight.current || Date.now() - heldAt < FRESH_MS) return;
    setStale(true);
    load();
  }, [heldAt, load]);

  // `known`: the last read however old, for names and the team shown.
  return { routing: held && !stale ? held.routing : null, known: held?.routing ?? null, touch };
}
