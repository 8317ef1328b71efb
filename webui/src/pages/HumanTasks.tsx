import { useEffect, useRef, useState } from "react";
import { humanTasks } from "../client/humanTasks";
import { ErrorText, Link, formatTime, useAction, useLoad } from "../ui";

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
  const mounted = useRef(false);
  useEffect(() => {
    if (mounted.current) reload();
    mounted.current = true;
  }, [reload, waiting]);
  const row = useAction();
  return (
    <section>
      <h2>待办</h2>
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
            <tr key={t.id}>
              <td>
                {t.projectName} / <Link to={`/threads/${t.threadId}`}>{t.threadName}</Link>
                {t.status === "pending" && (
                  <>
                    {" "}
                    <Link to={`/threads/${t.threadId}`} className="tag">
                      去回答
                    </Link>
                  </>
                )}
              </td>
              <td>{t.agentName}</td>
              <td>{t.waitReason}</td>
              <td>{formatTime(t.createdAt)}</td>
              <td>
                {t.status === "pending" && (
                  <>
                    <button type="button" onClick={() => void row.act(() => humanTasks.complete(t.id)).then((ok) => ok && tasks.reload())}>
                      完成
                    </button>
                    <button type="button" className="danger" onClick={() => void row.act(() => humanTasks.cancel(t.id)).then((ok) => ok && tasks.reload())}>
                      取消
                    </button>
                  </>
                )}
              </td>
            </tr>
          ))}
          {(tasks.data ?? []).length === 0 && (
            <tr>
              <td colSpan={5} className="muted">
                没有待办
              </td>
            </tr>
          )}
        </tbody>
      </table>
      <ErrorText error={row.error} />
    </section>
  );
}
