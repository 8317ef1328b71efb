// When the page reads again what decides where a message goes: never on
// a revision that went back, once per change, and for a send only what the
// server has now.
import { mock, test } from "node:test";
import assert from "node:assert/strict";
import { newerRevision, RoutingReader, type RoutingSource } from "../src/routing.js";

interface Pending<T> {
  resolve: (v: T) => void;
  reject: (e: unknown) => void;
  signal: AbortSignal;
}

// A server whose every answer the test gives by hand, oldest question first.
function server() {
  const revisions: Pending<string>[] = [];
  const lists: (Pending<string> & { what: string })[] = [];
  const source: RoutingSource<string, string> = {
    revision: (signal) => new Promise((resolve, reject) => revisions.push({ resolve, reject, signal })),
    lists: (what, signal) => new Promise((resolve, reject) => lists.push({ resolve, reject, signal, what })),
  };
  return { source, revisions, lists };
}

const settle = () => new Promise((r) => setImmediate(r));

// Answers the oldest revision question, and the lists read after it.
async function answerRead(s: ReturnType<typeof server>, revision: string, routing: string) {
  s.revisions.shift()!.resolve(revision);
  await settle();
  s.lists.shift()!.resolve(routing);
  await settle();
}

function reader(s: ReturnType<typeof server>) {
  const r = new RoutingReader(s.source, () => {});
  r.use("thread", "thread");
  return r;
}

test("of two revisions the newer is kept; another start of the server replaces it", () => {
  const cases: [string | null, string, string][] = [
    [null, "a-3", "a-3"],
    ["a-3", "a-4", "a-4"],
    ["a-4", "a-3", "a-4"],
    ["a-9", "a-10", "a-10"],
    ["a-10", "a-9", "a-10"],
    ["a-7", "b-1", "b-1"],
    ["x-y-2", "x-y-1", "x-y-2"],
  ];
  for (const [held, got, want] of cases) assert.equal(newerRevision(held, got), want, `${held} then ${got}`);
});

test("a check answered after a newer change was heard leaves the revision where the change put it", async () => {
  const s = server();
  const r = reader(s);
  await answerRead(s, "a-1", "team at 1");
  assert.equal(r.current(), "team at 1");

  // The page asks (before a send, on reconnect); the change's event, and
  // the lists read on it, land before the answer, which was read before
  // the change.
  const asked = r.check();
  const question = s.revisions.shift()!;
  r.heard("a-2");
  assert.equal(r.current(), null, "held lists of 1 pass for current after 2 was heard");
  await answerRead(s, "a-2", "team at 2");
  assert.equal(r.current(), "team at 2");
  question.resolve("a-1");
  await asked;
  assert.equal(r.current(), "team at 2", "the check's answer took the revision back");

  // Nothing more is read, however long the page stays.
  await settle();
  assert.equal(s.revisions.length + s.lists.length, 0, "the page reads on with nothing changed");
  r.close();
});

test("changes heard during a read are read once after it, a burst of them once in all", async () => {
  const s = server();
  const r = reader(s);
  s.revisions.shift()!.resolve("a-1");
  await settle();
  for (const rev of ["a-2", "a-3", "a-4"]) r.heard(rev);
  assert.equal(s.revisions.length, 0, "a second read while one is under way");
  s.lists.shift()!.resolve("team at 1");
  await settle();
  assert.equal(r.current(), null, "lists read at 1 taken as current after 4");
  assert.equal(r.known(), "team at 1");
  await answerRead(s, "a-4", "team at 4");
  assert.equal(r.current(), "team at 4");
  assert.equal(s.revisions.length + s.lists.length, 0);
  r.close();
});

test("a read for the thread's older team that lands last is not taken", async () => {
  const s = server();
  const r = new RoutingReader(s.source, () => {});
  r.use("first", "first");
  s.revisions.shift()!.resolve("a-1");
  await settle();
  const slow = s.lists.shift()!;
  r.use("second", "second");
  assert.ok(slow.signal.aborted, "the older team's read goes on");
  await answerRead(s, "a-1", "second team");
  slow.resolve("first team");
  await settle();
  assert.equal(r.current(), "second team");
  r.close();
});

test("a send waits for lists read after it asked; with nothing changed it reads no list", async () => {
  const s = server();
  const r = reader(s);
  await answerRead(s, "a-1", "team at 1");

  const unchanged = r.fresh();
  s.revisions.shift()!.resolve("a-1");
  assert.equal(await unchanged, "team at 1");
  assert.equal(s.lists.length, 0, "lists read for a send with nothing changed");

  // A read under way when the send asks was begun before the change the
  // send hears of: its lists do not answer the send.
  r.heard("a-2");
  s.revisions.shift()!.resolve("a-2");
  await settle();
  let answered: string | null | undefined;
  const sent = r.fresh().then((v) => (answered = v));
  s.revisions.shift()!.resolve("a-3");
  await settle();
  s.lists.shift()!.resolve("team at 2");
  await settle();
  assert.equal(answered, undefined, "the send took lists read before its change");
  await answerRead(s, "a-3", "team at 3");
  await sent;
  assert.equal(answered, "team at 3");
  r.close();
});

test("a failed read says so and is read again on the next change, check or send", async () => {
  for (const next of ["heard", "check", "fresh"] as const) {
    const s = server();
    const r = reader(s);
    s.revisions.shift()!.reject(new Error("503"));
    await settle();
    assert.equal(r.failed(), true, next);
    assert.equal(r.current(), null, next);

    let sent: Promise<string | null> | null = null;
    if (next === "heard") r.heard("a-2");
    if (next === "check") void r.check();
    if (next === "fresh") sent = r.fresh();
    if (next !== "heard") {
      s.revisions.shift()!.resolve("a-2");
      await settle();
    }
    await answerRead(s, "a-2", "team at 2");
    assert.equal(r.current(), "team at 2", next);
    assert.equal(r.failed(), false, next);
    if (sent) assert.equal(await sent, "team at 2");
    r.close();
  }
});

test("a send whose read fails is told that nothing can be said", async () => {
  const s = server();
  const r = reader(s);
  await answerRead(s, "a-1", "team at 1");
  const sent = r.fresh();
  s.revisions.shift()!.resolve("a-2");
  await settle();
  s.revisions.shift()!.resolve("a-2");
  await settle();
  s.lists.shift()!.reject(new Error("502"));
  assert.equal(await sent, null);
  assert.equal(r.known(), "team at 1");
  r.close();
});

test("a failed read is tried again on its own, a check that cannot reach the server leaving that try due", async () => {
  mock.timers.enable({ apis: ["setTimeout"] });
  try {
    const s = server();
    const r = reader(s);
    s.revisions.shift()!.reject(new Error("503"));
    await settle();
    const asked = r.check();
    s.revisions.shift()!.reject(new Error("no route"));
    await asked;
    assert.equal(s.revisions.length, 0);
    mock.timers.tick(1000);
    assert.equal(s.revisions.length, 1, "no read was tried again");
    await answerRead(s, "a-1", "team at 1");
    assert.equal(r.current(), "team at 1");
    r.close();
  } finally {
    mock.timers.reset();
  }
});
