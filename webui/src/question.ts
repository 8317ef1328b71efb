// The question a thread's agent is waiting on, read from outside the thread
// page: a human task names only the thread, and its wait reason may be the
// generic text. The question block lives in the thread's newest stored
// messages or, while the run still waits, in the blocks the live connection
// replays on request.
import { messages } from "./client/messages";
import { applyEvent, applyPage, initialState, openQuestion } from "./merge";
import { readEvent, type QuestionItem } from "./wire";

const REPLAY_MS = 3000;

// Resolves with the open question's items, or null when none shows within
// the replay window; never rejects.
export function waitingQuestion(threadId: string, signal?: AbortSignal): Promise<QuestionItem[] | null> {
  return new Promise((resolve) => {
    let state = initialState(threadId);
    let ws: WebSocket | null = null;
    let done = false;
    const finish = () => {
      if (done) return;
      done = true;
      clearTimeout(timer);
      signal?.removeEventListener("abort", finish);
      ws?.close();
      const q = openQuestion(state);
      resolve(q && (q.block.questions ?? []).length > 0 ? q.block.questions! : null);
    };
    const check = () => {
      if ((openQuestion(state)?.block.questions ?? []).length > 0) finish();
    };
    const timer = setTimeout(finish, REPLAY_MS);
    if (signal?.aborted) return finish();
    signal?.addEventListener("abort", finish);
    messages.newest(threadId, signal).then(
      (page) => {
        state = applyPage(state, page.messages, page.hasMore);
        check();
      },
      () => {},
    );
    const proto = location.protocol === "https:" ? "wss:" : "ws:";
    ws = new WebSocket(`${proto}//${location.host}/api/v1/ws?${new URLSearchParams({ threadId, userId: "anonymous" })}`);
    ws.onopen = () => ws?.send(JSON.stringify({ type: "recover_invocation_state", threadId }));
    ws.onmessage = (m) => {
      const e = typeof m.data === "string" ? readEvent(m.data) : null;
      if (!e) return;
      state = applyEvent(state, e);
      check();
    };
  });
}

// One line per question: its header, then its text.
export function questionText(items: QuestionItem[]): string {
  return items.map((q) => (q.header ? `${q.header}：${q.question}` : q.question)).join("\n");
}
