import { useEffect, useState } from "react";
import { humanTasks, type HumanTask } from "../client/humanTasks";
import { ApiError } from "../api";
import type { QuestionItem } from "../wire";
import { questionText, waitingQuestion } from "../question";
import { ErrorText, Link, formatTime, useAction, useLoad, useReloadOn } from "../ui";
import { tasksChanged } from "../waiting";

const STATUSES: [string, string][] = [
  ["pending", "待处理"],
  ["completed", "已完成"],
  ["cancelled", "已取消"],
];

// `waiting` names the pending tasks the navigation knows of: the list
// reloads when they change, so a question shows here as soon as it is asked.
export function HumanTasksPage({ waiting }: { waiting: string }) {
  const [status, setStatus] = useState("pending");
  const tasks = useLoad((signal) => humanTasks.list(status, signal), [status]);
  const { reload } = tasks;
  useReloadOn(reload, waiting);
  const row = useAction();
  return (
    <section>
      <h2>待办</h2>
      <NotificationAsk />
      <div className="tabs">
        {STATUSES.map(([s, label]) => (
          <button key={s} type="button" className={s === status ? "active" : ""} onClick={() => setStatus(s)}>
            {label}
          </button>
        ))}
      </div>
      <ErrorText error={tasks.error} />
      <table className="list">
        <thead>
          <tr>
            <th>项目 / 任务</th>
            <th>Agent</th>
            <th>等待原因</th>
            <th>时间</th>
            <th />
          </tr>
        </thead>
        <tbody>
          {(tasks.data ?? []).map((t) => (
            <TaskRow
              key={t.id}
              task={t}
              onChange={() => {
                tasks.reload();
                tasksChanged();
              }}
              act={row.act}
            />
          ))}
          {(tasks.data ?? []).length === 0 && (
            <tr>
              <td colSpan={5} className="muted">
                没有待办。Agent 的提问只有在服务器配置 human_task.enabled 为 true 时才会列在这里，否则只显示在各自的任务页中。
              </td>
            </tr>
          )}
        </tbody>
      </table>
      {status === "pending" && (tasks.data ?? []).length > 0 && (
        <p className="muted">“完成（不回答）”和“取消”结束这个问题而不回答：仍在等待的 Agent 运行会停止，问题记为未回答。要回答，请点“去回答”。</p>
      )}
      <ErrorText error={row.error} />
    </section>
  );
}

// A pending task's row shows the question the agent is waiting on, which
// the task itself may name only generically.
function TaskRow({ task: t, onChange, act }: { task: HumanTask; onChange: () => void; act: (f: () => Promise<unknown>) => Promise<boolean> }) {
  const [question, setQuestion] = useState<QuestionItem[] | null>(null);
  const pending = t.status === "pending";
  // A row shown before the task was answered or ended elsewhere (another
  // tab, the thread page): the person is told so and the list follows.
  const end = (f: () => Promise<unknown>) =>
    void act(async () => {
      try {
        await f();
      } catch (e) {
        if (!(e instanceof ApiError && e.message.startsWith("task is not in pending state"))) throw e;
        onChange();
        throw new Error("这个任务已不在待办中：它已在别处被回答、完成或取消，列表已刷新");
      }
    }).then((ok) => ok && onChange());
  useEffect(() => {
    if (!pending) return;
    const ctl = new AbortController();
    void waitingQuestion(t.threadId, ctl.signal).then((q) => !ctl.signal.aborted && setQuestion(q));
    return () => ctl.abort();
  }, [pending, t.threadId]);
  return (
    <tr>
      <td>
        {t.projectName} / <Link to={`/threads/${t.threadId}`}>{t.threadName}</Link>
      </td>
      <td>{t.agentName}</td>
      <td data-testid="task-question">
        {question ? (
          <Link to={`/threads/${t.threadId}`} className="question-link">
            {questionText(question)}
          </Link>
        ) : (
          t.waitReason
        )}
      </td>
      <td>{formatTime(t.createdAt)}</td>
      <td>
        {pending && (
          <>
            <Link to={`/threads/${t.threadId}`} className="tag">
              去回答
            </Link>{" "}
            <button type="button" title="结束这个问题而不回答：仍在等待的 Agent 运行会停止，问题记为未回答" onClick={() => end(() => humanTasks.complete(t.id))}>
              完成（不回答）
            </button>
            <button type="button" className="danger" onClick={() => end(() => humanTasks.cancel(t.id))}>
              取消
            </button>
          </>
        )}
      </td>
    </tr>
  );
}

// Browsers ask for the permission only from a person's own click, and a
// refusal is remembered by the browser, not by this page: the control says
// what the notifications are for before the browser asks.
function NotificationAsk() {
  const [permission, setPermission] = useState(typeof Notification === "undefined" ? "unsupported" : Notification.permission);
  if (permission === "granted" || permission === "unsupported") return null;
  return (
    <p className="hint" data-testid="notification-ask">
      {permission === "denied" ? (
        "桌面通知已被浏览器阻止：要在 Agent 提问时收到提醒，请在浏览器的网站设置中允许本站的通知。"
      ) : (
        <>
          Agent 提问时，即使本页在后台也可以弹出桌面通知提醒您。{" "}
          <button type="button" onClick={() => void Notification.requestPermission().then(setPermission)}>
            开启桌面通知
          </button>
        </>
      )}
    </p>
  );
}
