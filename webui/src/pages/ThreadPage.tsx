// One thread's conversation: stored messages, the runs still streaming, the
// composer, and the live connection that keeps them current.
import { useCallback, useEffect, useReducer, useRef, useState } from "react";
import { ApiError, api, errorText, setUserName, userName, type Thread } from "../api";
import {
  addMessage,
  answerFor,
  applyEvent,
  applyHistory,
  applyPage,
  initialState,
  markAnswered,
  messageFromApi,
  openQuestion,
  type Envelope,
  type Message,
  type ThreadState,
} from "../merge";
import { ThreadSocket, type SocketState } from "../socket";
import { ErrorText, Link } from "../ui";
import { BlockView, RunView } from "./Blocks";
import { ImMarker, ThreadPreviews } from "./Previews";
import { isImThread } from "../previews";

type Action =
  | { kind: "event"; env: Envelope }
  | { kind: "page"; messages: Message[]; hasMore: boolean }
  | { kind: "history"; messages: Message[]; hasMore: boolean }
  | { kind: "posted"; message: Message }
  | { kind: "answered"; toolId: string; answer: string }
  | { kind: "reset"; threadId: string };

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
      return markAnswered(s, a.toolId, a.answer);
    case "reset":
      return initialState(a.threadId);
  }
}

interface Page {
  messages: Record<string, unknown>[];
  hasMore: boolean;
}

export function ThreadPage({ id }: { id: string }) {
  const [state, dispatch] = useReducer(reduce, id, initialState);
  const [thread, setThread] = useState<Thread | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [conn, setConn] = useState<{ state: SocketState; retryInMs: number }>({ state: "connecting", retryInMs: 0 });
  const [wasOpen, setWasOpen] = useState(false);
  const bottom = useRef<HTMLDivElement>(null);

  const loadNewest = useCallback(() => {
    api<Page>("GET", `/messages/thread/${id}?limit=50`).then(
      (p) => {
        dispatch({ kind: "page", messages: p.messages.map(messageFromApi), hasMore: p.hasMore });
        setLoadError(null);
      },
      (e) => setLoadError(errorText(e)),
    );
  }, [id]);

  useEffect(() => {
    dispatch({ kind: "reset", threadId: id });
    setThread(null);
    api<Thread>("GET", `/threads/${id}`).then(setThread, (e) => setLoadError(errorText(e)));
    const sock = new ThreadSocket(id, userName(), {
      onEvent: (env) => dispatch({ kind: "event", env }),
      onOpen: () => {
        setWasOpen(true);
        loadNewest();
      },
      onState: (st, retryInMs) => setConn({ state: st, retryInMs }),
    });
    return () => sock.close();
  }, [id, loadNewest]);

  const blockCount = state.messages.reduce((n, m) => n + (m.contentBlocks?.length ?? 1), 0) + state.runs.reduce((n, r) => n + r.blocks.length, 0);
  useEffect(() => {
    bottom.current?.scrollIntoView({ block: "end" });
  }, [blockCount]);

  const loadOlder = async () => {
    const first = state.messages[0];
    if (!first) return;
    try {
      const p = await api<Page>("GET", `/messages/thread/${id}/history?cursor=${first.id}&limit=50`);
      dispatch({ kind: "history", messages: p.messages.map(messageFromApi), hasMore: p.hasMore });
    } catch (e) {
      setLoadError(errorText(e));
    }
  };

  const question = openQuestion(state);

  return (
    <section className="thread">
      <div className="thread-head">
        {thread && (isImThread(thread) ? <Link to="/">← 全部项目</Link> : <Link to={`/projects/${thread.projectId}`}>← 返回项目</Link>)}
        <h2>{thread?.name ?? "任务"}</h2>
        {thread && isImThread(thread) && <ImMarker />}
        <span className={`conn conn-${conn.state}`} data-testid="conn-state">
          {conn.state === "open"
            ? "已连接"
            : conn.state === "connecting"
              ? wasOpen
                ? "正在重连…"
                : "正在连接…"
              : `连接已断开，${Math.round(conn.retryInMs / 100) / 10} 秒后重连`}
        </span>
      </div>
      <ErrorText error={loadError} />
      {thread && <ThreadPreviews thread={thread} />}
      <div className="conversation" data-testid="conversation">
        {state.hasMore && (
          <button type="button" className="linkish" onClick={() => void loadOlder()}>
            加载更早的消息
          </button>
        )}
        {state.messages.map((m, i) => (
          <MessageView key={m.id} state={state} message={m} index={i} />
        ))}
        {state.runs.map((r) => (
          <RunView key={r.invocationId} run={r} state={state} />
        ))}
        <div ref={bottom} />
      </div>
      {question && (
        <QuestionAnswer
          key={question.toolId}
          threadId={id}
          toolId={question.toolId}
          live={question.live}
          questions={question.block.questions ?? []}
          onAnswered={(answer, posted) => {
            dispatch({ kind: "answered", toolId: question.toolId, answer });
            if (posted) dispatch({ kind: "posted", message: posted });
          }}
        />
      )}
      <Composer threadId={id} onPosted={(m) => dispatch({ kind: "posted", message: m })} />
    </section>
  );
}

function MessageView({ state, message, index }: { state: ThreadState; message: Message; index: number }) {
  if (message.role === "user") {
    return (
      <div className="msg msg-user" data-testid="user-message">
        <div className="who">{message.agentId || "anonymous"}</div>
        <div className="bubble">{message.content}</div>
      </div>
    );
  }
  const blocks = message.contentBlocks ?? [];
  return (
    <div className="msg msg-agent" data-testid="agent-message" data-message-id={message.id}>
      <div className="who">{message.agentName || "Agent"}</div>
      {blocks.length > 0 ? (
        blocks.map((b, i) => <BlockView key={`${b.id}-${i}`} block={b} answer={b.type === "question" ? answerFor(state, b, index) : null} />)
      ) : (
        <BlockView block={{ id: `${message.id}-text`, type: "text", content: message.content }} answer={null} />
      )}
    </div>
  );
}

async function postMessage(threadId: string, content: string): Promise<Message> {
  const raw = await api<Record<string, unknown>>("POST", `/messages/thread/${threadId}`, { content });
  return messageFromApi(raw);
}

function Composer({ threadId, onPosted }: { threadId: string; onPosted: (m: Message) => void }) {
  const [text, setText] = useState("");
  const [name, setName] = useState(userName());
  const [nameDraft, setNameDraft] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);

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
        }}
      >
        <input name="userName" placeholder="先填写您的名字（只需一次）" value={nameDraft} onChange={(e) => setNameDraft(e.target.value)} />
        <button type="submit">确定</button>
      </form>
    );
  }

  const send = async () => {
    if (!text.trim() || busy) return;
    setBusy(true);
    try {
      onPosted(await postMessage(threadId, text));
      setText("");
      setError(null);
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  return (
    <form
      className="composer"
      onSubmit={(e) => {
        e.preventDefault();
        void send();
      }}
    >
      <textarea
        name="message"
        placeholder={`以 ${name} 的身份发送消息，@ 可以指定 Agent（Ctrl+Enter 发送）`}
        value={text}
        onChange={(e) => setText(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === "Enter" && (e.ctrlKey || e.metaKey)) {
            e.preventDefault();
            void send();
          }
        }}
      />
      <button type="submit" disabled={busy}>
        发送
      </button>
      <ErrorText error={error} />
    </form>
  );
}

function QuestionAnswer(props: {
  threadId: string;
  toolId: string;
  live: boolean;
  questions: { question: string; header?: string; options?: { label: string; description?: string }[] | null; multiSelect?: boolean }[];
  onAnswered: (answer: string, posted: Message | null) => void;
}) {
  const [picked, setPicked] = useState<Record<number, string[]>>({});
  const [free, setFree] = useState("");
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
    try {
      if (props.live) {
        try {
          await api("POST", `/agents/question/${props.threadId}/answer`, { toolCallId: props.toolId, answer });
          props.onAnswered(answer, null);
          return;
        } catch (e) {
          // The server did not hand the answer to the run: it stopped
          // waiting in the meantime, or its tool cannot take
          // an answer on its input. The answer goes on as an ordinary
          // message, which resumes the agent's session.
          if (!(e instanceof ApiError && e.status >= 400)) throw e;
        }
      }
      props.onAnswered(answer, await postMessage(props.threadId, answer));
    } catch (e) {
      setError(errorText(e));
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
      <div className="title">Agent 在等待您的回答</div>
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
      <input name="freeAnswer" placeholder="其他回答（可选）" value={free} onChange={(e) => setFree(e.target.value)} />
      <button type="submit" disabled={busy}>
        提交回答
      </button>
      <ErrorText error={error} />
    </form>
  );
}
