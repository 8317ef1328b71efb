// Previews of a project or thread, the list of previews every preview view
// shows, and the marker and list of threads that came in through an IM chat.
import { useEffect, useRef, useState } from "react";
import { errorText } from "../api";
import { previews, type Preview } from "../client/previews";
import { projects, type Project } from "../client/projects";
import { threads as threadsApi, type Thread } from "../client/threads";
import { NO_PROJECT, STATUS_LABELS, imChatId, isImThread, withinFolder } from "../previews";
import { ErrorText, Link, formatTime, useAction, useLoad } from "../ui";

const isLive = (p: Preview) => p.status === "starting" || p.status === "running";

function PreviewRow({ preview, onChange }: { preview: Preview; onChange: (p: Preview) => void }) {
  const [logs, setLogs] = useState<string | null>(null);
  const read = useAction();
  const stop = useAction();
  const p = preview;
  return (
    <li className="preview" data-testid="preview" data-preview-id={p.id}>
      <div>
        <span className={`status preview-${p.status}`} data-testid="preview-status">
          {STATUS_LABELS[p.status] ?? p.status}
        </span>{" "}
        <span className="mono">{p.projectPath}</span>
        <span className="muted">
          {" "}
          · {p.mode === "docker" ? "Docker" : "本地"} · 端口 {p.port}
          {p.startedAt ? ` · ${formatTime(p.startedAt)}` : ""}
        </span>
      </div>
      <div>
        {isLive(p) && (
          <a href={p.url} target="_blank" rel="noopener noreferrer">
            打开预览
          </a>
        )}{" "}
        <button type="button" className="small" disabled={read.busy} onClick={() => void read.act(async () => onChange(await previews.refresh(p)))}>
          刷新状态
        </button>
        <button type="button" className="small" disabled={read.busy} onClick={() => void read.act(async () => setLogs(await previews.logs(p.id)))}>
          查看日志
        </button>
        {isLive(p) && (
          <button
            type="button"
            className="small danger"
            disabled={stop.busy}
            onClick={() =>
              void stop.act(async () => {
                await previews.stop(p.id);
                onChange({ ...p, status: "stopped" });
              })
            }
          >
            {stop.busy ? "正在停止…" : "停止"}
          </button>
        )}
      </div>
      <ErrorText error={read.error ?? stop.error} />
      {logs !== null && (
        <pre className="preview-logs" data-testid="preview-logs">
          {logs || "（没有日志：本地预览的输出不保存）"}
        </pre>
      )}
    </li>
  );
}

export function PreviewList({ items, onChange }: { items: Preview[]; onChange: (p: Preview) => void }) {
  return (
    <ul className="previews">
      {items.map((p) => (
        <PreviewRow key={p.id} preview={p} onChange={onChange} />
      ))}
      {items.length === 0 && <li className="muted">没有运行中的预览</li>}
    </ul>
  );
}

// The list with p in place of its earlier copy.
export const replacePreview = (items: Preview[], p: Preview) => items.map((x) => (x.id === p.id ? p : x));

// Starts a preview of a folder (the project's own by default) and lists the
// previews that belong here: the thread's, or those of folders inside the
// project.
export function PreviewPanel({ folder, threadId }: { folder: string; threadId?: string }) {
  const [items, setItems] = useState<Preview[]>([]);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [path, setPath] = useState(folder);
  const [mode, setMode] = useState("local");
  const [docker, setDocker] = useState<boolean | null>(null);
  const start = useAction();
  const starting = useRef(false);

  useEffect(() => setPath(folder), [folder]);
  useEffect(() => {
    let live = true;
    previews.list().then(
      (all) => {
        if (!live) return;
        setItems(all.filter((p) => (threadId ? p.threadId === threadId : withinFolder(p.projectPath, folder))));
        setLoadError(null);
      },
      (e) => live && setLoadError(errorText(e)),
    );
    previews.dockerAvailable().then(
      (a) => live && setDocker(a),
      () => live && setDocker(false),
    );
    return () => {
      live = false;
    };
  }, [folder, threadId]);

  const submit = async () => {
    if (starting.current) return;
    starting.current = true;
    await start.act(async () => {
      const p = await previews.start({ projectPath: path.trim(), mode, threadId });
      setItems((cur) => [p, ...cur.filter((x) => x.id !== p.id)]);
    });
    starting.current = false;
  };

  return (
    <div className="preview-panel">
      <ErrorText error={loadError} />
      <PreviewList items={items} onChange={(p) => setItems((cur) => replacePreview(cur, p))} />
      <form
        className="form inline"
        onSubmit={(e) => {
          e.preventDefault();
          void submit();
        }}
      >
        <label>
          预览文件夹
          <input name="previewPath" className="mono" value={path} onChange={(e) => setPath(e.target.value)} />
        </label>
        <label>
          运行方式
          <select value={mode} onChange={(e) => setMode(e.target.value)}>
            <option value="local">本地进程</option>
            <option value="docker">Docker{docker === false ? "（不可用）" : ""}</option>
          </select>
        </label>
        <button type="submit" disabled={start.busy || !path.trim()}>
          {start.busy ? "正在启动…" : "启动预览"}
        </button>
      </form>
      <ErrorText error={start.error} />
    </div>
  );
}

// The project page's previews.
export function ProjectPreviews({ project }: { project: Project }) {
  return (
    <div className="card">
      <h3>预览</h3>
      <PreviewPanel folder={project.localPath} />
    </div>
  );
}

// A thread's previews, folded away under its title; the folder offered is
// its project's (a chat's thread has none).
export function ThreadPreviews({ thread }: { thread: Thread }) {
  const im = isImThread(thread);
  const project = useLoad(async (signal) => (im ? null : await projects.get(thread.projectId, signal)), [thread.projectId, im]);
  return (
    <details className="preview-box">
      <summary>预览</summary>
      <ErrorText error={project.error} />
      <PreviewPanel folder={project.data?.localPath ?? ""} threadId={thread.id} />
    </details>
  );
}

export function ImMarker() {
  return (
    <span className="im-marker" title="这个任务来自 IM 聊天，聊天里的消息会发到这里">
      IM 会话
    </span>
  );
}

// The threads that chats made: they belong to no project, so they are
// listed on their own.
export function ImThreads() {
  const threads = useLoad((signal) => threadsApi.ofProject(NO_PROJECT, signal), []);
  if (!threads.error && (threads.data ?? []).length === 0) return null;
  return (
    <div className="card">
      <h3>IM 会话</h3>
      <ErrorText error={threads.error} />
      <ul className="threads" data-testid="im-thread-list">
        {(threads.data ?? []).map((t) => (
          <li key={t.id}>
            <Link to={`/threads/${t.id}`}>{t.name}</Link> <ImMarker />
            <span className="muted">
              {imChatId(t) ? ` · 聊天 ${imChatId(t)}` : ""} · {formatTime(t.createdAt)}
            </span>
          </li>
        ))}
      </ul>
    </div>
  );
}
