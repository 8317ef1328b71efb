// What a page holds of where messages go, and when it reads that again.
// The server counts every change of a role, a team, or the team of a
// project or a thread in one revision ("<start>-<count>": the count starts
// again when the server does) and tells open pages of each. The lists are
// large, so they are read again only when the revision they were read at is
// older than the newest the page knows of, and at most once per change
// heard: a revision the page holds never goes back, whichever of a heard
// event, a revision check or a read's own answer lands last.
//
// Pure of React and of fetch: the page hands in how to read, and hears
// `changed` whenever what it shows may differ.

export interface RoutingSource<Q, R> {
  // The server's revision now (cheap).
  revision(signal: AbortSignal): Promise<string>;
  // The lists for `what` (the thread's project and team), as the server
  // has them now.
  lists(what: Q, signal: AbortSignal): Promise<R>;
}

// The newer of two revisions. One of another start of the server is taken
// as newer: after a restart the count starts again, and the page never
// hears the old server again.
export function newerRevision(held: string | null, got: string): string {
  if (held === null) return got;
  const a = split(held);
  const b = split(got);
  if (!a || !b || a.start !== b.start) return got;
  return b.count > a.count ? got : held;
}

function split(revision: string): { start: string; count: number } | null {
  const dash = revision.lastIndexOf("-");
  const count = Number(revision.slice(dash + 1));
  if (dash < 0 || !Number.isSafeInteger(count)) return null;
  return { start: revision.slice(0, dash), count };
}

interface Held<R> {
  routing: R;
  revision: string;
  key: string;
}

interface Waiter<R> {
  // Only a read begun after this one (by number) answers it.
  after: number;
  resolve: (routing: R | null) => void;
}

// Waits before a read is tried again after one failed, doubling to the
// last; any change heard, revision check or send tries at once.
const RETRY_MS = [1000, 2000, 4000, 8000, 15000, 30000];

export class RoutingReader<Q, R> {
  private key: string | null = null;
  private what: Q | null = null;
  private held: Held<R> | null = null;
  private latest: string | null = null;
  private read: { ctl: AbortController; key: string; n: number } | null = null;
  private begun = 0;
  private failures = 0;
  private retry: ReturnType<typeof setTimeout> | null = null;
  private waiters: Waiter<R>[] = [];
  private closed = false;

  constructor(
    private readonly source: RoutingSource<Q, R>,
    private readonly changed: () => void,
  ) {}

  // What to read for: `key` names it (null: not known yet). A new key drops
  // the read for the old one.
  use(key: string | null, what: Q | null): void {
    if (key === this.key) return;
    this.key = key;
    this.what = what;
    this.tryNow();
    if (this.read && this.read.key !== key) {
      this.read.ctl.abort();
      this.read = null;
    }
    this.changed();
    this.ensure();
  }

  // The lists, when they are known to be the server's now; else null.
  current(): R | null {
    return this.isCurrent() ? this.held!.routing : null;
  }

  // The last lists read, however old (for another team too until the new
  // one's are read): for names and the team shown.
  known(): R | null {
    return this.held?.routing ?? null;
  }

  // The last read failed and nothing current is held.
  failed(): boolean {
    return this.failures > 0 && !this.isCurrent();
  }

  // The revision of an event.
  heard(revision: string): void {
    this.take(revision);
    if (this.failures > 0) this.tryNow();
    this.ensure();
  }

  // Asks the server for its revision: for a page that may have missed an
  // event (its socket was down, the tab hidden).
  async check(): Promise<void> {
    try {
      const revision = await this.source.revision(new AbortController().signal);
      this.heard(revision);
    } catch {
      // The server cannot be asked now: a failed read's retry stays due.
    }
  }

  // The lists as the server has them now, for a message about to go: the
  // ones held when the revision has not moved, else the answer of a read
  // begun after it was asked. Null when that cannot be told (a read
  // failed, the page went).
  async fresh(): Promise<R | null> {
    try {
      const revision = await this.source.revision(new AbortController().signal);
      this.take(revision);
    } catch {
      return null;
    }
    // A read already under way may have read the revision before the change
    // just heard of.
    const asked = this.begun;
    if (this.isCurrent()) return this.held!.routing;
    if (this.key === null || this.closed) return null;
    const wait = new Promise<R | null>((resolve) => this.waiters.push({ after: asked, resolve }));
    this.tryNow();
    this.ensure();
    return wait;
  }

  // Reading starts with open() and stops with close(), which leaves every
  // send's wait answered with null; a closed reader may be opened again.
  open(): void {
    this.closed = false;
    this.ensure();
  }

  close(): void {
    this.closed = true;
    this.read?.ctl.abort();
    this.read = null;
    this.tryNow();
    this.answer(() => true, null);
  }

  private take(revision: string): void {
    const next = newerRevision(this.latest, revision);
    if (next === this.latest) return;
    this.latest = next;
    this.changed();
  }

  private isCurrent(): boolean {
    return this.held !== null && this.held.key === this.key && this.held.revision === this.latest;
  }

  private tryNow(): void {
    if (this.retry) clearTimeout(this.retry);
    this.retry = null;
  }

  // One read at a time, and none while one failed until its retry is due.
  private ensure(): void {
    if (this.closed || this.key === null || this.what === null || this.isCurrent()) return;
    if (this.read || this.retry) return;
    this.start(this.key, this.what);
  }

  private start(key: string, what: Q): void {
    const ctl = new AbortController();
    const n = ++this.begun;
    this.read = { ctl, key, n };
    const mine = () => this.read?.ctl === ctl && !this.closed;
    // The revision first: a change while the lists are read leaves it older
    // than the server's, and they are read once more.
    this.source
      .revision(ctl.signal)
      .then(async (revision) => ({ revision, routing: await this.source.lists(what, ctl.signal) }))
      .then(
        ({ revision, routing }) => {
          if (!mine()) return;
          this.read = null;
          this.failures = 0;
          this.held = { routing, revision, key };
          this.latest = newerRevision(this.latest, revision);
          this.answer((w) => this.isCurrent() || w.after < n, routing);
          this.changed();
          this.ensure();
        },
        () => {
          if (!mine()) return;
          this.read = null;
          const wait = RETRY_MS[Math.min(this.failures, RETRY_MS.length - 1)];
          this.failures++;
          this.answer(() => true, null);
          this.changed();
          this.retry = setTimeout(() => {
            this.retry = null;
            this.ensure();
          }, wait);
        },
      );
  }

  private answer(which: (w: Waiter<R>) => boolean, routing: R | null): void {
    const now = this.waiters.filter(which);
    this.waiters = this.waiters.filter((w) => !which(w));
    for (const w of now) w.resolve(routing);
  }
}
