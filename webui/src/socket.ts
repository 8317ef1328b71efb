// One WebSocket per open thread. On every (re)connect the owner reloads the
// newest message page and asks for the running runs' blocks; a dropped socket
// comes back with a growing delay, and the owner hears of each state change.
// The owner gets only the envelopes the wire reader takes; it drops the rest.
import { readEvent, type ThreadEvent } from "./wire";

export type SocketState = "connecting" | "open" | "closed";

export interface ThreadSocketHandlers {
  onEvent(e: ThreadEvent): void;
  onOpen(): void;
  onState(state: SocketState, retryInMs: number): void;
}

const BACKOFF_MS = [500, 1000, 2000, 4000, 8000];

export class ThreadSocket {
  private ws: WebSocket | null = null;
  private timer: ReturnType<typeof setTimeout> | null = null;
  private attempts = 0;
  private stopped = false;

  constructor(
    private readonly threadId: string,
    private readonly userId: string,
    private readonly h: ThreadSocketHandlers,
  ) {
    this.connect();
  }

  close(): void {
    this.stopped = true;
    if (this.timer) clearTimeout(this.timer);
    this.ws?.close();
  }

  private connect(): void {
    if (this.stopped) return;
    const proto = location.protocol === "https:" ? "wss:" : "ws:";
    const q = new URLSearchParams({ threadId: this.threadId, userId: this.userId || "anonymous" });
    const ws = new WebSocket(`${proto}//${location.host}/api/v1/ws?${q}`);
    this.ws = ws;
    this.h.onState("connecting", 0);
    ws.onopen = () => {
      this.attempts = 0;
      this.h.onState("open", 0);
      ws.send(JSON.stringify({ type: "recover_invocation_state", threadId: this.threadId }));
      this.h.onOpen();
    };
    ws.onmessage = (m) => {
      const e = typeof m.data === "string" ? readEvent(m.data) : null;
      if (e) this.h.onEvent(e);
    };
    ws.onclose = () => {
      if (this.ws !== ws || this.stopped) return;
      this.ws = null;
      const delay = BACKOFF_MS[Math.min(this.attempts, BACKOFF_MS.length - 1)];
      this.attempts++;
      this.h.onState("closed", delay);
      this.timer = setTimeout(() => this.connect(), delay);
    };
  }
}
