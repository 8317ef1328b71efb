// What the composer reads to say where a typed message goes: the team that
// answers the thread and the roles (removed ones too), as the server knows
// them now. Teams and roles change in other tabs and on other machines; the
// server counts those changes in one revision and tells every open page of
// each ("routing_changed"). What was read is read again only when the
// revision it was read at is no longer the server's, never because the
// person types: reading every team and every role's patterns is megabytes
// at the bounds. A page that may have missed an event (its socket was down,
// the tab hidden) asks for the revision alone. Until what is held is known
// to be current the page says nothing rather than something false.
import { useCallback, useEffect, useRef, useState } from "react";
import { agents, type Addressing } from "./client/agents";
import { projects } from "./client/projects";
import { teams } from "./client/teams";
import { workingTeam, type WorkingTeam } from "./team";

export interface Routing {
  team: WorkingTeam;
  roles: Addressing["roles"];
  removed: Addressing["removed"];
}

interface Held {
  routing: Routing;
  // The revision read before the lists: a change while they were read
  // leaves this older than the server's, so they are read again.
  revision: string;
  // Which thread team and project team it was read for.
  key: string;
}

// `thread` is null until the thread is read. `routing` is null while
// nothing current is held; `known` is the last read however old, for names
// and the team shown. `heard(revision)` takes the revision of an event;
// `check()` asks the server for it (cheap) and resolves true when what is
// held was not current.
export function useAddressing(thread: { projectId?: string; workflowTemplateId?: string } | null) {
  const [held, setHeld] = useState<Held | null>(null);
  // The newest revision the server gave, null before any.
  const [latest, setLatest] = useState<string | null>(null);
  const inflight = useRef<{ ctl: AbortController; key: string } | null>(null);
  const ready = thread !== null;
  const projectId = thread?.projectId;
  const threadTeam = thread?.workflowTemplateId;
  const key = `${projectId ?? ""}/${threadTeam ?? ""}`;
  const current = held !== null && held.key === key && (latest === null || held.revision === latest);

  const load = useCallback(() => {
    const ctl = new AbortController();
    inflight.current = { ctl, key };
    const { signal } = ctl;
    agents
      .addressingRevision(signal)
      .then(async ({ revision }) => {
        const [project, teamList, a] = await Promise.all([
          projectId ? projects.get(projectId, signal) : Promise.resolve(null),
          teams.list(signal),
          agents.addressing(signal),
        ]);
        if (signal.aborted) return;
        inflight.current = null;
        setHeld({ routing: { team: workingTeam(project?.workflowTemplateId, threadTeam, teamList), roles: a.roles, removed: a.removed }, revision, key });
        setLatest((l) => l ?? revision);
      })
      .catch(() => {
        if (inflight.current?.ctl === ctl) inflight.current = null;
      });
  }, [key, projectId, threadTeam]);

  // One read at a time: a read for another team is dropped for the new
  // one, while changes heard during a read for the same team are read once
  // after it (the revision it holds is then older than the server's).
  // A finished read that is already old (`held` changed, still not
  // current) starts the next.
  useEffect(() => {
    if (!ready || current) return;
    const going = inflight.current;
    if (going && going.key === key) return;
    going?.ctl.abort();
    load();
  }, [ready, current, key, load, held]);
  useEffect(() => () => inflight.current?.ctl.abort(), []);

  const heard = useCallback((revision: string) => setLatest(revision), []);
  const heldRevision = held?.revision;
  const check = useCallback(async (): Promise<boolean> => {
    try {
      const { revision } = await agents.addressingRevision();
      setLatest(revision);
      return heldRevision !== undefined && revision !== heldRevision;
    } catch {
      return false;
    }
  }, [heldRevision]);

  // A hidden tab's socket may have been closed or its events dropped.
  useEffect(() => {
    const onShow = () => {
      if (document.visibilityState === "visible") void check();
    };
    document.addEventListener("visibilitychange", onShow);
    return () => document.removeEventListener("visibilitychange", onShow);
  }, [check]);

  return { routing: current ? held.routing : null, known: held?.routing ?? null, heard, check };
}
