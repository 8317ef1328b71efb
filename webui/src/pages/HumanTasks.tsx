import { useState } from "react";
import { api, type HumanTask } from "../api";
import { ErrorText, Link, formatTime, useAction, useLoad } from "../ui";

const STATUSES: [string, string][] = [
  ["pending", "待处理"],
  ["completed", "已完成"],
  ["cancelled", "已取消"],
];

export function HumanTasksPage() {
  const [status, setStatus] = useState("pending");
  const tasks = useLoad(() => api<HumanTask[] | null>("GET", `/human-tasks?status=${status}`), [status]);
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
              </td>
              <td>{t.agentName}</td>
              <td>{t.waitReason}</td>
              <td>{formatTime(t.createdAt)}</td>
              <td>
                {t.status === "pending" && (
                  <>
                    <button type="button" onClick={() => void row.act(() => api("PUT", `/human-tasks/${t.id}/complete`)).then((ok) => ok && tasks.reload())}>
                      完成
                    </button>
                    <button type="button" className="danger" onClick={() => void row.act(() => api("PUT", `/human-tasks/${t.id}/cancel`)).then((ok) => ok && tasks.reload())}>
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
