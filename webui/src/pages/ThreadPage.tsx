// One thread's conversation: stored messages, the runs still streaming, the
// composer, and the live connection that keeps them current.
import { useCallback, useEffect, useLayoutEffect, useReducer, useRef, useState, type RefObject } from "react";
import { ApiError, errorText, setUserName, userName } from "../api";
import { agents } from "../client/agents";
import { useAddressing, type Routing } from "../addressing";
import { invocations } from "../client/invocations";
import { messages } from "../client/messages";
import { threads, type Thread } from "../client/threads";
import { asRun, questionStillOpen, runsWithoutReply, timeline, totals, usageOf, type Invocation, type Item } from "../invocations";
import {
  addMessage,
  answerFor,
  answerKey,
  applyEvent,
  applyStoredBlocks,
  unansweredReason,
  applyHistory,
  applyPage,
  initialState,
  markAnswered,
  markRefused,
  openQuestions,
  questionBlock,
  type Message,
  type OpenQuestion,
  type Run,
  type ThreadState,
} from "../merge";
import { ThreadSocket, type SocketState } from "../socket";
import { isCut, previewOf, type ContentBlock, type EventType, type ThreadEvent, type Usage, type WaitingEntry, type WaitingPlace } from "../wire";
import { ErrorText, Link, Missing, grouped, isNotFound } from "../ui";
import { BlockView, EndedRunView, NOTHING_TO_CANCEL, RunView, UsageText, nothingToCancel, statusText } from "../components/Blocks";
import { ImMarker, ThreadPreviews } from "../components/Previews";
import { isImThread } from "../previews";
import { tasksChanged } from "../waiting";
import { teamLabel, type WorkingTeam } from "../team";
import { addresseeOf, destinationOf, type Addressee, type AgentRole } from "../addressee";

type Action =
  | { kind: "event"; env: ThreadEvent }
  | { kind: "page"; messages: Message[]; hasMore: boolean }
  | { kind: "history"; messages: Message[]; hasMore: boolean }
  | { kind: "posted"; message: Message }
  | { kind: "answered"; invocationId: string; toolId: string; answer: string }
  | { kind: "refused"; invocationId: string; toolId: string; reason: string }
  | { kind: "stored"; invocationId: string; status: string; blocks: ContentBlock[] }
  | { kind: "reset"; threadId: string };

// The events after which the person's waiting tasks may have changed: the
// badge, the title and the dashboard follow them rather than the next poll.
const TASK_EVENTS = new Set<EventType>(["agent_status", "question_ready", "question_answered", "question_ended", "human_task_created", "human_task_completed", "human_task_cancelled"]);

function reduce(s: ThreadState, a: Action): ThreadState {
  switch (a.kind) {
    case "event":
      return applyEvent(s, a.env);
    case "page":
      return applyPage(s, a.messages, a.hasMore);
    case "history":
      return applyHistory(s, a.messages, a.hasMore);
    case "posted":
      return addMessage(s, a.message);
    case "answered":
      return markAnswered(s, a.invocationId, a.toolId, a.answer);
    case "refused":
      return markRefused(s, a.invocationId, a.toolId, a.reason);
    case "stored":
      return applyStoredBlocks(s, a.invocationId, a.status, a.blocks);
    case "reset":
      return initialState(a.threadId);
  }
}

export function ThreadPage({ id }: { id: string }) {
  const [state, dispatch] = useReducer(reduce, id, initialState);
  const [thread, setThread] = useState<Thread | null>(null);
  const [invs, setInvs] = useState<Invocation[]>([]);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [missing, setMissing] = useState(false);
  const [conn, setConn] = useState<{ state: SocketState; retryInMs: number }>({ state: "connecting", retryInMs: 0 });
  const [wasOpen, setWasOpen] = useState(false);
  const [query, setQuery] = useState("");
  // Why this page's answer was not taken though the question was answered,
  // or what runs after this page's cancel.
  const [told, setTold] = useState<string | null>(null);
  // The person's messages waiting for the thread's turn, next first.
  const [waiting, setWaiting] = useState<WaitingEntry[]>([]);
  // Counts what changed the list after a fetch began: the fetch's list may
  // have been read before it, and is then not taken.
  const waitingHeard = useRef(0);
  const composer = useRef<HTMLTextAreaElement>(null);

  // Everything the page shows from HTTP, fetched on open, on every
  // (re)connect and whenever a run starts or ends (another tab's message
  // starts one). Each fetch aborts the one before it: latest wins.
  const inflight = useRef<AbortController | null>(null);
  // The thread's stored messages in all, and how many older pages brought:
  // the page that brings the last of them ends the history, though the
  // server says "more" after every full page. Messages that arrive later
  // only make the count err towards "more".
  const total = useRef(0);
  const newestLoaded = useRef(0);
  const olderLoaded = useRef(0);
  const refetch = useCallback(() => {
    inflight.current?.abort();
    const ctl = new AbortController();
    inflight.current = ctl;
    const { signal } = ctl;
    const heard = waitingHeard.current;
    Promise.all([
      threads.get(id, signal),
      messages.newest(id, signal),
      invocations.ofThread(id, signal),
      // A server without waiting messages lists none.
      messages.waiting(id, signal).catch((e: unknown) => (signal.aborted ? Promise.reject(e) : [])),
    ]).then(
      ([t, page, list, waitingNow]) => {
        if (signal.aborted) return;
        setThread(t);
        total.current = page.total ?? 0;
        newestLoaded.current = page.messages.length;
        dispatch({ kind: "page", messages: page.messages, hasMore: page.hasMore });
        setInvs(list);
        if (waitingHeard.current === heard) setWaiting(waitingNow);
        setLoadError(null);
        setMissing(false);
      },
      (e) => {
        if (signal.aborted) return;
        setLoadError(errorText(e));
        setMissing(isNotFound(e));
      },
    );
  }, [id]);

  useEffect(() => {
    dispatch({ kind: "reset", threadId: id });
    setTold(null);
    setDrafts({});
    setWaiting([]);
    olderLoaded.current = 0;
    setThread(null);
    setInvs([]);
    // At once, not only when the socket opens: a server that is down says so.
    refetch();
    let pending: ReturnType<typeof setTimeout> | null = null;
    const sock = new ThreadSocket(id, userName(), {
      onEvent: (env) => {
        if (env.type === "routing_changed") {
          // The change may be this thread's own team: the routing's read
          // takes the thread with it, and its header follows.
          routingHeard.current.heard(env.payload.revision);
          return;
        }
        dispatch({ kind: "event", env });
        if (env.type === "waiting_messages") {
          waitingHeard.current++;
          setWaiting(env.payload.messages);
        }
        if (TASK_EVENTS.has(env.type)) tasksChanged();
        // A note the server writes (no blocks) is told apart from a reply
        // only by its stored record.
        // A run whose ending waits for the store is read again when that
        // begins and ends.
        if (
          env.type === "agent_status" ||
          env.type === "ending_waits" ||
          (env.type === "agent_message" && !env.payload.contentBlocks?.length)
        ) {
          // A burst of status changes costs one refetch.
          if (pending) clearTimeout(pending);
          pending = setTimeout(refetch, 200);
        }
      },
      onOpen: () => {
        setWasOpen(true);
        refetch();
        // Changes told while the socket was down are not told again.
        void routingHeard.current.check();
      },
      onState: (st, retryInMs) => setConn({ state: st, retryInMs }),
    });
    return () => {
      sock.close();
      if (pending) clearTimeout(pending);
      inflight.current?.abort();
    };
  }, [id, refetch]);

  // Who answers the thread: its project's team, else its own, and the
  // roles, for what the composer says of where a message goes.
  const addressing = useAddressing(thread);
  const routingHeard = useRef(addressing);
  useEffect(() => {
    routingHeard.current = addressing;
  });
  // What the person wrote in a question's form, by question, kept when the
  // question ends elsewhere.
  const [drafts, setDrafts] = useState<Record<string, Draft>>({});

  const items = timeline(state, invs);
  useRunBlocks(id, runsWithoutReply(items), invs, dispatch);
  const shown = query.trim() ? items.filter((it) => itemMatches(it, query.trim().toLowerCase())) : items;
  const scroller = useStickyScroll(items);

  const loadOlder = async () => {
    const first = state.messages[0];
    if (!first) return;
    try {
      const p = await messages.older(id, first.id);
      scroller.keepPosition();
      olderLoaded.current += p.messages.length;
      dispatch({ kind: "history", messages: p.messages, hasMore: p.hasMore && newestLoaded.current + olderLoaded.current < total.current });
    } catch (e) {
      setLoadError(errorText(e));
    }
  };

  const runStatus = (invocationId: string) => invs.find((inv) => inv.id === invocationId)?.status;
  const questions = missing ? [] : openQuestions(state, runStatus);
  const question = questions[questions.length - 1] ?? null;
  const askers = questions.map((q) => askerOf(q, state.runs, addressing.known?.roles ?? []));
  const sum = totals(invs);
  const answering = addressing.known?.team ?? null;
  const whereOf = (text: string, r: Routing | null): Where | null => {
    if (!r) return null;
    const to = addresseeOf(text, r.team.from === "default" ? null : r.team.team, r.roles, r.removed);
    return { words: whereText(to, askers.filter((a) => a !== null)), to: destinationOf(to) };
  };
  const whereTo = (text: string) => whereOf(text, addressing.routing);
  const whereNow = async (text: string) => whereOf(text, await addressing.fresh());
  const keptDrafts = Object.entries(drafts).filter(([k, d]) => keptOf(d).trim() && !d.sending && !questions.some((q) => questionKey(q) === k));
  const setDraft = (k: string, d: Draft | null) =>
    setDrafts((all) => {
      const next = { ...all };
      if (d) next[k] = d;
      else delete next[k];
      return next;
    });

  const runsNow = useRef(state.runs);
  useEffect(() => {
    runsNow.current = state.runs;
  });
  // The server's refusal of a cancel says the run's ending waits, which a
  // page that missed the event then shows.
  const endingWaits = useCallback(
    (invocationId: string) => dispatch({ kind: "event", env: { type: "ending_waits", threadId: id, timestamp: Date.now(), payload: { invocationId, waits: true } } }),
    [id],
  );
  const stopNewest = useCallback(() => {
    const r = runsNow.current.filter((x) => x.live).pop();
    if (r)
      void invocations.cancel(r.invocationId).then(
        (next) => {
          setTold(nextText(next));
          tasksChanged();
        },
        (e) => {
          if (nothingToCancel(e)) {
            setTold(NOTHING_TO_CANCEL);
            endingWaits(r.invocationId);
          } else {
            setLoadError(errorText(e));
          }
        },
      );
  }, [endingWaits]);
  const onCancelled = useCallback((next: WaitingEntry | null) => {
    setTold(nextText(next));
    tasksChanged();
  }, []);
  useShortcuts(composer);

  return (
    <section className="thread">
      <div className="thread-head">
        {thread && (isImThread(thread) ? <Link to="/">← 全部项目</Link> : <Link to={`/projects/${thread.projectId}`}>← 返回项目</Link>)}
        <h2>{thread?.name ?? "任务"}</h2>
        {thread && isImThread(thread) && <ImMarker />}
        {thread && !isImThread(thread) && answering && <ThreadTeam team={answering} />}
        <span className={`conn conn-${conn.state}`} data-testid="conn-state">
          {conn.state === "open"
            ? "已连接"
            : conn.state === "connecting"
              ? wasOpen
                ? "正在重连…"
                : "正在连接…"
              : `连接已断开，${Math.round(conn.retryInMs / 100) / 10} 秒后重连`}
        </span>
        {(sum.inputTokens > 0 || sum.outputTokens > 0) && (
          <span className="muted usage" data-testid="thread-usage" title="本任务所有运行的合计">
            合计 <UsageText usage={sum} />
          </span>
        )}
        <input
          type="search"
          className="thread-search"
          aria-label="搜索消息"
          placeholder="在已加载的消息中搜索"
          value={query}
          onChange={(e) => setQuery(e.target.value)}
          onKeyDown={(e) => e.key === "Escape" && setQuery("")}
        />
      </div>
      {missing ? <Missing what="任务" back={<Link to="/">回到全部项目</Link>} /> : <ErrorText error={loadError} />}
      {thread && <ThreadPreviews thread={thread} />}
      <div className="conversation" data-testid="conversation" role="region" aria-label="对话" tabIndex={0} ref={scroller.ref} onScroll={scroller.onScroll}>
        {state.hasMore && (
          <button type="button" className="linkish" onClick={() => void loadOlder()}>
            加载更早的消息
          </button>
        )}
        {shown.map((it) =>
          it.kind === "message" ? (
            <MessageView key={it.message.id} state={state} message={it.message} usage={it.usage} runStatus={runStatus} />
          ) : it.kind === "ended" ? (
            it.run || it.reply ? (
              <RunView key={it.invocation.id} run={endedRun(it.invocation, it.run, it.reply)} state={state} note={it.invocation.output} />
            ) : (
              <EndedRunView key={it.invocation.id} invocation={it.invocation} />
            )
          ) : (
            <RunView key={it.run.invocationId} run={withStoredName(it.run, invs)} state={state} onCancelled={onCancelled} onEndingWaits={endingWaits} />
          ),
        )}
        {query.trim() && shown.length === 0 && <p className="muted">已加载的消息中没有“{query.trim()}”</p>}
      </div>
      {scroller.below && (
        <button type="button" className="to-newest" data-testid="to-newest" onClick={scroller.toBottom}>
          最新 ↓
        </button>
      )}
      {questions.map((q, i) => {
        const k = questionKey(q);
        const asker = askers[i]?.name ?? "";
        const draft = drafts[k];
        return (
          <QuestionAnswer
            key={k}
            threadId={id}
            invocationId={q.invocationId}
            toolId={q.toolId}
            asker={asker}
            questions={q.block.questions ?? []}
            free={draft?.text ?? ""}
            onFree={(text) => setDraft(k, { text, asker, invocationId: q.invocationId, toolId: q.toolId })}
            onSending={(sending) => draft && setDraft(k, { ...draft, sending })}
            onAnswered={(answer) => {
              // The form goes with the question: the person writes on in the
              // composer rather than starting again from the top of the page.
              composer.current?.focus();
              setDraft(k, null);
              dispatch({ kind: "answered", invocationId: q.invocationId, toolId: q.toolId, answer });
              setTold(null);
              tasksChanged();
            }}
            onRefused={(reason) => dispatch({ kind: "refused", invocationId: q.invocationId, toolId: q.toolId, reason })}
            onLost={(answer) => {
              setTold("这个问题已在别处（另一个页面）先回答了，您的回答没有发送；上面的问题下显示的是服务器记下的回答。");
              // What was sent stays to read and copy once the form goes.
              setDraft(k, { text: draft?.text ?? "", lost: answer, asker, invocationId: q.invocationId, toolId: q.toolId });
              // The answer that won comes with its event; read again in case
              // this page missed it.
              refetch();
            }}
          />
        );
      })}
      {keptDrafts.map(([k, d]) => (
        <KeptText key={k} testId="kept-answer" label="未发送的回答" why={draftFate(state, d, runStatus(d.invocationId))} text={keptOf(d)} onDismiss={() => setDraft(k, null)} />
      ))}
      {!missing && (
        <WaitingList
          threadId={id}
          list={waiting}
          behind={state.runs.filter((r) => r.live)}
          asking={question?.live ? question.invocationId : null}
          onTakenBack={(mid) => {
            waitingHeard.current++;
            setWaiting((l) => l.filter((w) => w.id !== mid));
          }}
          onNotWaiting={(w) => {
            // Its turn came first, or another tab took it back: the
            // thread's messages tell which.
            void messages.newest(id).then(
              (page) => setTold(page.messages.some((m) => m.id === w.id) ? `没有撤回：“${w.preview}”已经开始运行。` : `“${w.preview}”已不在等待中：已在别处撤回。`),
              () => setTold(`“${w.preview}”已不在等待中（已开始运行或已被撤回）。`),
            );
          }}
        />
      )}
      {told && (
        <p className="hint" role="status" data-testid="page-told">
          {told}{" "}
          <button type="button" className="linkish" onClick={() => setTold(null)}>
            知道了
          </button>
        </p>
      )}
      <Composer
        threadId={id}
        inputRef={composer}
        gone={missing}
        whereTo={whereTo}
        whereNow={whereNow}
        behind={conn.state !== "open"}
        unread={addressing.failed}
        onStop={stopNewest}
        onGone={() => setMissing(true)}
        onPosted={(m, place) => {
          scroller.toBottom();
          // A message that waits joins the conversation at its turn.
          if (place) {
            waitingHeard.current++;
            setWaiting((l) => (l.some((w) => w.id === m.id) ? l : [...l, waitingEntryOf(m)]));
          } else {
            dispatch({ kind: "posted", message: m });
          }
          // A typed message may have answered a waiting question.
          tasksChanged();
        }}
      />
    </section>
  );
}

// The entry of a message this page posted that waits, as the server's list
// will give it.
function waitingEntryOf(m: Message): WaitingEntry {
  return { id: m.id, authorId: m.agentId ?? "", preview: previewOf(m.content), bytes: new TextEncoder().encode(m.content).length, createdAt: m.ts };
}

// What a cancel tells: the waiting message the thread turns to now.
function nextText(next: WaitingEntry | null): string {
  return next ? `已取消。接下来运行等待中的消息：“${next.preview}”` : "已取消。没有等待中的消息。";
}

// What the waiting messages wait for: the runs going now (`running`), and
// the person's answer to the question a run (`asker`'s) waits on, without
// which that run never ends.
function waitsFor(running: string, asker: string): string {
  if (asker && running) return `等 ${running} 的运行结束、您回答 ${asker} 的问题后依次发送：`;
  if (asker) return `等您回答 ${asker} 的问题后依次发送：`;
  if (running) return `等 ${running} 的运行结束后依次发送：`;
  return "等待依次发送：";
}

// The person's messages that wait for the run going now, next first, each
// with a way to take it back. Every tab shows the same list (the server's
// event); what it waits for is read from the runs the page shows, since the
// list's event does not say. `asking` is the live run whose question waits.
function WaitingList({
  threadId,
  list,
  behind,
  asking,
  onTakenBack,
  onNotWaiting,
}: {
  threadId: string;
  list: WaitingEntry[];
  behind: Run[];
  asking: string | null;
  onTakenBack: (messageId: string) => void;
  // A take-back found the message no longer waiting; the page says why,
  // since the list may be gone by then.
  onNotWaiting: (w: WaitingEntry) => void;
}) {
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState<string | null>(null);
  if (list.length === 0) return null;
  const names = (runs: Run[]) => [...new Set(runs.map((r) => r.agentName || "Agent"))].join("、");
  const takeBack = async (w: WaitingEntry) => {
    setBusy(w.id);
    try {
      await messages.takeBack(threadId, w.id);
      onTakenBack(w.id);
      setError(null);
    } catch (e) {
      if (isNotFound(e)) {
        onNotWaiting(w);
        setError(null);
      } else {
        setError(errorText(e));
      }
    } finally {
      setBusy(null);
    }
  };
  return (
    <section className="waiting-messages" aria-label="等待中的消息" data-testid="waiting-messages">
      <div className="muted">
        {waitsFor(
          names(behind.filter((r) => r.invocationId !== asking)),
          names(behind.filter((r) => r.invocationId === asking)),
        )}
      </div>
      <ol>
        {list.map((w, i) => (
          <li key={w.id} data-testid="waiting-message" data-message-id={w.id}>
            <span className="muted">{i === 0 ? "下一条" : `第 ${i + 1} 条`}</span> <WaitingText threadId={threadId} entry={w} />{" "}
            <button type="button" className="small" disabled={busy === w.id} onClick={() => void takeBack(w)}>
              撤回
            </button>
          </li>
        ))}
      </ol>
      <ErrorText error={error} />
    </section>
  );
}

// A waiting message as listed: the head of its text, and the whole of a
// longer one when asked for (read then, and dropped again when folded).
function WaitingText({ threadId, entry }: { threadId: string; entry: WaitingEntry }) {
  const [whole, setWhole] = useState<string | null>(null);
  const [open, setOpen] = useState(false);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    if (!open) return;
    const ctl = new AbortController();
    messages.waitingText(threadId, entry.id, ctl.signal).then(
      (text) => {
        setWhole(text);
        setError(null);
      },
      (e) => {
        if (ctl.signal.aborted) return;
        setError(isNotFound(e) ? "这条消息已不在等待中" : errorText(e));
        setOpen(false);
      },
    );
    return () => {
      ctl.abort();
      setWhole(null);
    };
  }, [open, threadId, entry.id]);
  if (!isCut(entry)) return <span className="waiting-text">{entry.preview}</span>;
  return (
    <>
      <span className="waiting-text">{entry.preview}…</span>{" "}
      <span className="muted">（共 {grouped(entry.bytes)} 字节）</span>{" "}
      <button type="button" className="small" aria-expanded={open} onClick={() => setOpen(!open)}>
        {open ? "收起" : "展开全文"}
      </button>
      {open && whole !== null && (
        <pre className="waiting-whole" data-testid="waiting-whole" tabIndex={0}>
          {whole}
        </pre>
      )}
      <ErrorText error={error} />
    </>
  );
}

// The team that answers this thread, which is its project's when the
// project names one.
function ThreadTeam({ team: w }: { team: WorkingTeam }) {
  return (
    <span className="muted team-of" data-testid="thread-team" title={w.overridden ? `本任务选择的“${w.overridden.name}”不生效：项目已指定团队` : undefined}>
      团队：{teamLabel(w)}
    </span>
  );
}

// An ended run as its box shows it: the blocks this page watched stream or
// read from the run, or the text the server kept for it, under the status
// and name it stored.
function endedRun(inv: Invocation, run: Run | null, kept: Message | null): Run {
  const base: Run = run ?? asRun(inv);
  const keptBlocks = kept ? (kept.contentBlocks?.length ? kept.contentBlocks : [{ id: `${kept.id}-text`, type: "text", content: kept.content }]) : null;
  return {
    ...base,
    status: inv.status,
    live: false,
    endingWaits: inv.endingWaits,
    agentName: inv.agentName || base.agentName,
    usage: base.usage ?? usageOf(inv),
    blocks: keptBlocks ?? base.blocks,
  };
}

// How often, and how far apart, a run's blocks are read again while its
// stored question still waits after the run ended.
const BLOCK_READS = 6;
const BLOCK_REREAD_MS = 400;

// Reads the stored blocks of the ended runs `ids` (those without a reply of
// their own) into the state: once each run has ended, and again while its
// question has not yet been closed.
function useRunBlocks(threadId: string, ids: string[], invs: Invocation[], dispatch: (a: Action) => void) {
  const reads = useRef<{ threadId: string; tries: Record<string, number>; open: Set<string> }>({ threadId, tries: {}, open: new Set() });
  const [tick, setTick] = useState(0);
  if (reads.current.threadId !== threadId) reads.current = { threadId, tries: {}, open: new Set() };
  const statusOf = useRef<Record<string, string>>({});
  statusOf.current = Object.fromEntries(invs.map((inv) => [inv.id, inv.status]));
  const key = ids.join(",");
  useEffect(() => {
    const r = reads.current;
    const need = (key ? key.split(",") : []).filter((id) => {
      const n = r.tries[id] ?? 0;
      return n === 0 || (n < BLOCK_READS && r.open.has(id));
    });
    if (need.length === 0) return;
    const ctl = new AbortController();
    const again = need.some((id) => (r.tries[id] ?? 0) > 0);
    const timer = setTimeout(
      () => {
        Promise.all(need.map((id) => invocations.blocks(id, ctl.signal).then((got) => [id, got.blocks] as const))).then(
          (got) => {
            if (ctl.signal.aborted) return;
            for (const [id, blocks] of got) {
              r.tries[id] = (r.tries[id] ?? 0) + 1;
              if (questionStillOpen(blocks)) r.open.add(id);
              else r.open.delete(id);
              dispatch({ kind: "stored", invocationId: id, status: statusOf.current[id] ?? "", blocks });
            }
            setTick((t) => t + 1);
          },
          () => {},
        );
      },
      again ? BLOCK_REREAD_MS : 0,
    );
    return () => {
      clearTimeout(timer);
      ctl.abort();
    };
  }, [threadId, key, tick, dispatch]);
}

// The name the server stored for the run's role: a run announced without
// one (recovered after a restart) would otherwise show its role's key.
function withStoredName(run: Run, list: Invocation[]): Run {
  const stored = list.find((inv) => inv.id === run.invocationId)?.agentName;
  return stored && stored !== run.agentName ? { ...run, agentName: stored } : run;
}

function itemMatches(it: Item, q: string): boolean {
  const texts: string[] = [];
  const blocks = (bs: ContentBlock[] | null | undefined) => (bs ?? []).forEach((b) => texts.push(b.content ?? "", b.output ?? "", b.toolName ?? ""));
  if (it.kind === "message") {
    texts.push(it.message.content, it.message.agentName ?? "", it.message.agentId ?? "");
    blocks(it.message.contentBlocks);
  } else {
    if (it.run) blocks(it.run.blocks);
    if (it.kind === "ended") {
      texts.push(it.invocation.output ?? "", it.invocation.agentName);
      if (it.reply) texts.push(it.reply.content);
    }
  }
  return texts.some((t) => t.toLowerCase().includes(q));
}

// The conversation follows new content only while the reader is at its
// bottom; content that grows below a reader scrolled up raises `below`, for
// a control that brings them down. keepPosition() before prepending older
// messages holds what the reader sees in place; toBottom() follows again
// from the next render on (the person's own message is sent).
function useStickyScroll(content: unknown) {
  const ref = useRef<HTMLDivElement>(null);
  const atBottom = useRef(true);
  const anchor = useRef<{ height: number; top: number } | null>(null);
  const lastHeight = useRef(0);
  const lastTop = useRef(0);
  const [below, setBelow] = useState(false);
  const onScroll = useCallback(() => {
    const el = ref.current;
    if (!el) return;
    lastTop.current = el.scrollTop;
    atBottom.current = el.scrollHeight - el.scrollTop - el.clientHeight < 40;
    if (atBottom.current) setBelow(false);
  }, []);
  const toBottom = useCallback(() => {
    atBottom.current = true;
    setBelow(false);
    const el = ref.current;
    if (!el) return;
    el.scrollTop = el.scrollHeight;
    lastTop.current = el.scrollTop;
  }, []);
  const keepPosition = useCallback(() => {
    const el = ref.current;
    if (el) anchor.current = { height: el.scrollHeight, top: el.scrollTop };
  }, []);
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    // A scroll whose event has not been dispatched yet still says where the
    // reader went, measured against the content they scrolled.
    if (el.scrollTop !== lastTop.current) atBottom.current = lastHeight.current - el.scrollTop - el.clientHeight < 40;
    if (anchor.current) {
      el.scrollTop = anchor.current.top + (el.scrollHeight - anchor.current.height);
      anchor.current = null;
    } else if (atBottom.current) {
      el.scrollTop = el.scrollHeight;
    } else if (el.scrollHeight > lastHeight.current) {
      setBelow(true);
    }
    lastHeight.current = el.scrollHeight;
    lastTop.current = el.scrollTop;
  }, [content]);
  return { ref, onScroll, keepPosition, toBottom, below };
}

// "/" focuses the composer (outside other fields). Escape is the composer's
// own: elsewhere it clears the field it was typed in.
function useShortcuts(composer: RefObject<HTMLTextAreaElement | null>) {
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const t = e.target as HTMLElement | null;
      const typing = !!t && (t.tagName === "INPUT" || t.tagName === "TEXTAREA" || t.tagName === "SELECT" || t.isContentEditable);
      if (e.key === "/" && !typing && !e.ctrlKey && !e.metaKey && !e.altKey) {
        e.preventDefault();
        composer.current?.focus();
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [composer]);
}

function MessageView({
  state,
  message,
  usage,
  runStatus,
}: {
  state: ThreadState;
  message: Message;
  usage: Usage | null;
  runStatus: (invocationId: string) => string | undefined;
}) {
  if (message.role === "user") {
    return (
      <div className="msg msg-user" data-testid="user-message">
        <div className="who">{message.agentId || "anonymous"}</div>
        <div className="bubble">{message.content}</div>
      </div>
    );
  }
  if (message.notice) return <NoteView message={message} />;
  const blocks = message.contentBlocks ?? [];
  const unfinished = message.runStatus && message.runStatus !== "completed" ? message.runStatus : "";
  return (
    <div
      className={`msg msg-agent${unfinished ? " msg-unfinished" : ""}`}
      data-testid="agent-message"
      data-message-id={message.id}
      data-run-status={unfinished || undefined}
    >
      <div className="who">
        {message.agentName || "Agent"}
        {unfinished && (
          <>
            {" "}
            <span className={`status status-${unfinished}`} data-testid="run-status">
              {statusText(unfinished)}
            </span>{" "}
            <span className="muted">这次运行没有完成，以下是它中途写出的内容</span>
          </>
        )}
        {usage && (
          <span className="muted usage" data-testid="reply-usage">
            {" "}
            · <UsageText usage={usage} />
          </span>
        )}
      </div>
      {blocks.length > 0 ? (
        blocks.map((b, i) => {
          const missed = unansweredReason(state, b, runStatus(b.invocationId ?? ""));
          return <BlockView key={`${b.id}-${i}`} block={b} answer={b.type === "question" && missed === null ? answerFor(state, b) : null} unanswered={missed} />;
        })
      ) : (
        <BlockView block={{ id: `${message.id}-text`, type: "text", content: message.content }} answer={null} />
      )}
    </div>
  );
}

const NOTICE_TITLE: Record<string, string> = {
  handoff_refused: "交接被拒绝",
  handoff_failed: "交接失败",
  not_answered: "没有 Agent 回答",
};

// A note the server wrote into the thread: what happened, not an agent's
// reply.
function NoteView({ message }: { message: Message }) {
  return (
    <div className="msg msg-note" role="note" data-testid="thread-note" data-notice={message.notice} data-message-id={message.id}>
      <div className="who">
        系统提示 · {NOTICE_TITLE[message.notice ?? ""] ?? "说明"}
        {message.agentName && <span className="muted">（{message.agentName}）</span>}
      </div>
      <div className="note-text">{message.content}</div>
    </div>
  );
}

// The role a waiting question belongs to: its block names it, else the run
// that asked.
interface Asker {
  id: string;
  name: string;
  pattern: string;
}

function askerOf(q: OpenQuestion, runs: Run[], roles: AgentRole[]): Asker | null {
  const run = runs.find((r) => r.invocationId === q.invocationId);
  const id = q.block.agentId || run?.agentId || "";
  const role = roles.find((r) => r.id === id);
  const name = q.block.agentName || run?.agentName || role?.name || "";
  return name || role ? { id, name: name || role!.name, pattern: role?.mentionPatterns?.[0] ?? "" } : null;
}

// What the composer says of a typed message: the role it reaches, and
// which of the waiting questions (`askers`, one a question) that answers.
function whereText(to: Addressee, askers: Asker[]): string {
  if (to.unreachable && to.removed) return `${to.unreachable.name} 已被删除：这条消息不会有 Agent 回答。`;
  if (to.unreachable) return `${to.unreachable.name} 不在本任务的团队中：这条消息不会有 Agent 回答。`;
  if (!to.role) return "没有可以回答的 Agent 角色。";
  const how = to.how === "mention" ? "" : to.how === "entry" ? "（团队的入口角色）" : "（默认角色）";
  const distinct = askers.filter((a, i) => askers.findIndex((b) => b.id === a.id) === i);
  if (distinct.length === 0) return `将发给 ${to.role.name}${how}。`;
  const names = (list: Asker[]) => list.map((a) => a.name).join("、");
  const answered = distinct.filter((a) => a.id === to.role!.id);
  const others = distinct.filter((a) => a.id !== to.role!.id);
  if (answered.length > 0) {
    const still = others.length > 0 ? `${names(others)} 的问题仍等待回答。` : "";
    return `将作为对 ${names(answered)} 的问题的回答发给它。${still}`;
  }
  const patterns = others.map((a) => a.pattern).filter(Boolean);
  const reach = patterns.length > 0 ? `，或以 ${patterns.join("、")} 开头` : "";
  return `将发给 ${to.role.name}${how}，不会回答 ${names(others)} 的问题；要回答${others.length > 1 ? "它们" : "它"}，请用上面的表单${reach}。`;
}

// What the person wrote in a question's form, and whose question it was.
interface Draft {
  text: string;
  asker: string;
  invocationId: string;
  toolId: string;
  // This page's answer is on its way: not yet something to keep.
  sending?: boolean;
  // This page's answer, refused for another page's that came first.
  lost?: string;
}

function keptOf(d: Draft): string {
  return d.lost ?? d.text;
}

function questionKey(q: OpenQuestion): string {
  return answerKey(q.invocationId, q.toolId);
}

// Why a question's form went while the person had written in it.
function draftFate(s: ThreadState, d: Draft, runStatus: string | undefined): string {
  const who = d.asker || "Agent";
  const b = questionBlock(s, d.invocationId, d.toolId);
  const answer = b ? answerFor(s, b, d.invocationId) : null;
  if (answer !== null) return `${who} 的问题已在别处回答（回答：${answer}），您写的回答没有发送。它还在下面，可以复制：`;
  const why = b ? unansweredReason(s, b, runStatus, d.invocationId) : null;
  if (why !== null) return `${who} 的问题已结束，未被回答（${why}），您写的回答没有发送。它还在下面，可以复制：`;
  return `${who} 的问题已不再等待回答，您写的回答没有发送。它还在下面，可以复制：`;
}

// Text the person wrote that was not sent, to read and copy, under why.
function KeptText({ why, text, label, testId, onDismiss }: { why: string; text: string; label: string; testId: string; onDismiss?: () => void }) {
  const [copied, setCopied] = useState<boolean | null>(null);
  const box = useRef<HTMLDivElement>(null);
  // It appears where the person was not looking (a short or zoomed window
  // puts it below the fold): it comes into view once.
  useEffect(() => {
    box.current?.scrollIntoView({ block: "nearest" });
  }, []);
  const whyId = `${testId}-why`;
  const copy = () =>
    navigator.clipboard.writeText(text).then(
      () => setCopied(true),
      () => setCopied(false),
    );
  return (
    <div className="composer kept" data-testid={testId} ref={box}>
      <p className="hint" id={whyId}>
        {why}
      </p>
      <textarea readOnly aria-label={label} aria-describedby={whyId} value={text} />
      <button type="button" onClick={() => void copy()}>
        复制
      </button>
      {onDismiss && (
        <button type="button" className="linkish" onClick={onDismiss}>
          知道了
        </button>
      )}
      {copied !== null && (
        <span role="status" className="hint">
          {copied ? "已复制" : "浏览器不允许复制，请选中文字后手动复制"}
        </span>
      )}
    </div>
  );
}

// Where a typed message goes, kept in view while the person types: in a
// short or zoomed window the line under the field is below the fold, and
// the browser scrolls only the field itself into view.
function WhereLine({ text }: { text: string }) {
  const line = useRef<HTMLDivElement>(null);
  useEffect(() => {
    line.current?.scrollIntoView({ block: "nearest" });
  }, [text]);
  return (
    <div className="hint composer-where" data-testid="composer-where" ref={line}>
      {text}
    </div>
  );
}

// What the composer says of where a typed text goes (`words`), and the
// destination it names (`to`, destinationOf).
interface Where {
  words: string;
  to: string;
}

// Said under the preview while the page cannot hear changes: what it
// shows is what was read last.
const MAY_BE_BEHIND = "连接已断开，听不到别处的变动：上面的去向可能不是最新的，发送时会再向服务器核对。";
const WHERE_UNREAD = "暂时读不到角色和团队，无法显示去向；稍后会自动再读。";
const WHERE_MOVED = "角色或团队刚刚有变动，这条消息的去向变了，没有发送：请看过新的去向后再发送。";

// The composer's error, brought into view when it appears: in a short or
// zoomed window the line under the field is below the fold, and the send
// would seem to do nothing.
function InView({ error }: { error: string | null }) {
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (error) box.current?.scrollIntoView({ block: "nearest" });
  }, [error]);
  return (
    <div ref={box} className="composer-error">
      <ErrorText error={error} />
    </div>
  );
}

function Composer({
  threadId,
  onPosted,
  onStop,
  onGone,
  gone,
  whereTo,
  whereNow,
  behind,
  unread,
  inputRef,
}: {
  threadId: string;
  onPosted: (m: Message, waiting: WaitingPlace | null) => void;
  onStop: () => void;
  // The server says the thread is gone (deleted, perhaps in another tab).
  onGone: () => void;
  // The thread is gone: what was typed stays, to read and copy.
  gone: boolean;
  // Where a typed text goes; null while the page cannot tell.
  whereTo: (text: string) => Where | null;
  // The same, from what the server has now (null: that cannot be told).
  whereNow: (text: string) => Promise<Where | null>;
  // The page cannot hear changes made elsewhere (its socket is down).
  behind: boolean;
  // The roles and teams could not be read (read again later).
  unread: boolean;
  inputRef: RefObject<HTMLTextAreaElement | null>;
}) {
  const [text, setText] = useState("");
  const [name, setName] = useState(userName());
  const [nameDraft, setNameDraft] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const nameInput = useRef<HTMLInputElement>(null);
  const formRef = useRef<HTMLFormElement>(null);
  // Focus goes where the person goes on writing: to the composer's first
  // field on a thread just created, and on to the message once named.
  const [focusFirst, setFocusFirst] = useState(() => (history.state as { focusComposer?: boolean } | null)?.focusComposer === true);
  useEffect(() => {
    if (!focusFirst) return;
    (nameInput.current ?? inputRef.current)?.focus();
    setFocusFirst(false);
  }, [focusFirst, inputRef]);
  // A button disabled while it works drops focus to the page; it comes back
  // to the message unless the person has moved elsewhere meanwhile.
  const refocus = () => {
    const at = document.activeElement;
    if (!at || at === document.body || formRef.current?.contains(at)) inputRef.current?.focus();
  };

  if (gone) {
    if (!text.trim()) return null;
    return <KeptText testId="kept-text" label="未发送的内容" why="这个任务已不存在，您写的内容没有发送。它还在下面，可以复制后另发：" text={text} />;
  }

  if (!name) {
    return (
      <form
        className="composer"
        onSubmit={(e) => {
          e.preventDefault();
          const n = nameDraft.trim();
          if (!n) return;
          setUserName(n);
          setName(n);
          setFocusFirst(true);
        }}
      >
        <input ref={nameInput} name="userName" placeholder="先填写您的名字（只需一次）" value={nameDraft} onChange={(e) => setNameDraft(e.target.value)} />
        <button type="submit">确定</button>
      </form>
    );
  }

  const where = text.trim() ? whereTo(text) : null;

  const send = async () => {
    if (!text.trim() || busy) return;
    setBusy(true);
    try {
      // A preview read before a change elsewhere may have said something
      // false: when the change moved the message, the person sees where it
      // goes now before it goes. Changes that leave it where it was (any
      // other role or team) hold nothing.
      if (where !== null) {
        const now = await whereNow(text);
        if (now !== null && now.to !== where.to) {
          setError(WHERE_MOVED);
          return;
        }
      }
      const posted = await messages.post(threadId, text);
      onPosted(posted.message, posted.waiting);
      setText("");
      setError(null);
    } catch (e) {
      if (isNotFound(e)) onGone();
      else setError(errorText(e));
    } finally {
      setBusy(false);
      refocus();
    }
  };

  return (
    <form
      ref={formRef}
      className="composer"
      onSubmit={(e) => {
        e.preventDefault();
        void send();
      }}
    >
      <textarea
        ref={inputRef}
        name="message"
        aria-label="消息"
        placeholder={`以 ${name} 的身份发送消息，@ 指定 Agent`}
        aria-describedby="composer-keys"
        value={text}
        onChange={(e) => {
          setText(e.target.value);
        }}
        onKeyDown={(e) => {
          if (e.key === "Enter" && (e.ctrlKey || e.metaKey)) {
            e.preventDefault();
            void send();
          } else if (e.key === "Escape") {
            e.preventDefault();
            onStop();
          }
        }}
      />
      <button type="submit" disabled={busy}>
        发送
      </button>
      <div className="hint composer-keys" id="composer-keys">
        Ctrl+Enter 发送 · Esc 停止运行 · / 回到输入框
      </div>
      {where && <WhereLine text={where.words} />}
      {text.trim() && where === null && unread && (
        <div className="hint" data-testid="composer-unread">
          {WHERE_UNREAD}
        </div>
      )}
      {where && behind && (
        <div className="hint" data-testid="composer-behind">
          {MAY_BE_BEHIND}
        </div>
      )}
      <InView error={error} />
    </form>
  );
}

// The server's refusals of an answer: the question already has one (another
// page's), or it ended without one, the reason following.
const ANSWERED_ELSEWHERE = "该问题已经回答过了";
const ENDED_UNANSWERED = "该问题已结束，未被回答：";

// Every answer goes through the question's own route, so it reaches the role
// that asked: the server hands it to the run still waiting, or, for a run
// that asked and ended, stores it as the person's message and runs that role
// again. A question that ended without an answer is refused (409): it then
// reads as not answered.
function QuestionAnswer(props: {
  threadId: string;
  // The run that asked: its tool call id names the question only inside it
  // (empty: a stored block that does not say).
  invocationId: string;
  toolId: string;
  // The name of the role that asks.
  asker: string;
  questions: { question: string; header?: string; options?: { label: string; description?: string }[] | null; multiSelect?: boolean }[];
  // The 其他回答 text, held by the page so that it outlives the form.
  free: string;
  onFree: (text: string) => void;
  // This page's answer is on its way (true), or came back (false).
  onSending: (sending: boolean) => void;
  onAnswered: (answer: string) => void;
  // The question ended without an answer; `reason` says why.
  onRefused: (reason: string) => void;
  // Someone else's answer was taken first; `answer` is this page's.
  onLost: (answer: string) => void;
}) {
  const [picked, setPicked] = useState<Record<number, string[]>>({});
  const free = props.free;
  const setFree = props.onFree;
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);

  const answerText = () => {
    const parts = props.questions.map((q, i) => {
      const chosen = picked[i] ?? [];
      return props.questions.length > 1 ? `${q.question} ${chosen.join("、")}` : chosen.join("、");
    });
    return [...parts.filter((p) => p.trim()), free.trim()].filter(Boolean).join("\n");
  };

  const submit = async () => {
    const answer = answerText();
    if (!answer) {
      setError("请选择一个选项或填写回答");
      return;
    }
    setBusy(true);
    props.onSending(true);
    try {
      await agents.answerQuestion(props.threadId, props.invocationId, props.toolId, answer);
      props.onAnswered(answer);
    } catch (e) {
      props.onSending(false);
      if (e instanceof ApiError && e.status === 409 && e.message === ANSWERED_ELSEWHERE) props.onLost(answer);
      else if (e instanceof ApiError && e.status === 409 && e.message.startsWith(ENDED_UNANSWERED)) props.onRefused(e.message.slice(ENDED_UNANSWERED.length));
      else if (e instanceof ApiError && e.status === 409) props.onRefused(e.message);
      else setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  return (
    <form
      className="question-answer"
      data-testid="question-answer"
      onSubmit={(e) => {
        e.preventDefault();
        void submit();
      }}
    >
      <div className="title">{props.asker || "Agent"} 在等待您的回答</div>
      {props.questions.map((q, i) => (
        <fieldset key={i}>
          <legend>
            {q.header ? `${q.header}：` : ""}
            {q.question}
          </legend>
          {(q.options ?? []).map((o) => {
            const chosen = (picked[i] ?? []).includes(o.label);
            return (
              <label key={o.label} className="option">
                <input
                  type={q.multiSelect ? "checkbox" : "radio"}
                  name={`q${i}`}
                  checked={chosen}
                  onChange={() =>
                    setPicked((p) => {
                      const cur = p[i] ?? [];
                      const next = q.multiSelect ? (chosen ? cur.filter((x) => x !== o.label) : [...cur, o.label]) : [o.label];
                      return { ...p, [i]: next };
                    })
                  }
                />
                {o.label}
                {o.description && <span className="muted"> — {o.description}</span>}
              </label>
            );
          })}
        </fieldset>
      ))}
      <input
        name="freeAnswer"
        placeholder="其他回答（可选）"
        value={free}
        onChange={(e) => setFree(e.target.value)}
        onKeyDown={(e) => e.key === "Escape" && setFree("")}
      />
      <button type="submit" disabled={busy}>
        提交回答
      </button>
      <ErrorText error={error} />
    </form>
  );
}
