// The tasks waiting for the person (an agent's question among them), kept
// current for every page: the navigation's badge, the document's title and
// a browser notification when one arrives while the page is hidden.
import { useEffect, useRef, useState } from "react";
import { humanTasks, type HumanTask } from "./client/humanTasks";
import { questionText, waitingQuestion } from "./question";

const POLL_MS = 5000;

// The notification says what the agent asks; the task's own reason may be
// only the generic text.
function notify(tasks: HumanTask[]): void {
  if (typeof Notification === "undefined" || Notification.permission !== "granted" || !document.hidden) return;
  for (const t of tasks) {
    void waitingQuestion(t.threadId).then((q) => {
      const n = new Notification(`${t.agentName || "Agent"} 在等待您的回答`, { body: `${t.threadName}：${q ? questionText(q) : t.waitReason}`, tag: t.id });
      n.onclick = () => {
        window.focus();
        location.assign(`/threads/${t.threadId}`);
      };
    });
  }
}

const CHANGED = "orbana:tasks-changed";

// Something this page did may have ended waiting tasks (a delete, a task
// completed or cancelled, an answer): the badge and the title follow at
// once rather than at the next poll.
export function tasksChanged(): void {
  window.dispatchEvent(new Event(CHANGED));
}

export function useWaitingTasks(): HumanTask[] {
  const [tasks, setTasks] = useState<HumanTask[]>([]);
  const seen = useRef<Set<string> | null>(null);
  useEffect(() => {
    let ctl: AbortController | null = null;
    const poll = () => {
      ctl?.abort();
      const mine = new AbortController();
      ctl = mine;
      humanTasks.list("pending", mine.signal).then(
        (list) => {
          if (mine.signal.aborted) return;
          // The first answer is what was already waiting: nothing to announce.
          if (seen.current) notify(list.filter((t) => !seen.current!.has(t.id)));
          seen.current = new Set(list.map((t) => t.id));
          setTasks((old) => (old.length === list.length && old.every((t, i) => t.id === list[i].id) ? old : list));
        },
        () => {},
      );
    };
    poll();
    const timer = setInterval(poll, POLL_MS);
    const onVisible = () => !document.hidden && poll();
    document.addEventListener("visibilitychange", onVisible);
    // The server may end a task a moment after the event that told of it
    // (a cancel's status goes out before its task is cancelled): a second
    // look shortly after catches it.
    let again: ReturnType<typeof setTimeout> | null = null;
    const changed = () => {
      poll();
      if (again) clearTimeout(again);
      again = setTimeout(poll, 800);
    };
    window.addEventListener(CHANGED, changed);
    return () => {
      clearInterval(timer);
      if (again) clearTimeout(again);
      document.removeEventListener("visibilitychange", onVisible);
      window.removeEventListener(CHANGED, changed);
      ctl?.abort();
    };
  }, []);
  useEffect(() => {
    document.title = tasks.length > 0 ? `(${tasks.length}) 待回答 · Orbana` : "Orbana";
  }, [tasks.length]);
  return tasks;
}
