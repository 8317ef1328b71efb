import { useEffect, useState } from "react";
import { files as filesApi } from "../client/files";
import { projects, type FileInfo, type FileList, type Project } from "../client/projects";
import { teams as teamsApi, type Team } from "../client/teams";
import { threads as threadsApi, type Thread } from "../client/threads";
import { navigate } from "../router";
import { ErrorText, Link, Missing, formatTime, useAction, useLoad } from "../ui";
import { ProjectConfigSync } from "../components/ConfigGen";
import { ProjectPreviews } from "../components/Previews";
import { humanTasks } from "../client/humanTasks";
import { invocations } from "../client/invocations";
import { messages } from "../client/messages";
import { projectDeleteText, threadDeleteText, type ThreadLoss } from "../deleting";
import { tasksChanged } from "../waiting";

export function ProjectDetailPage({ id }: { id: string }) {
  const project = useLoad((signal) => projects.get(id, signal), [id]);
  const teams = useLoad((signal) => teamsApi.list(signal), []);
  const p = project.data;
  return (
    <section>
      <p>
        <Link to="/">← 全部项目</Link>
      </p>
      {project.notFound ? <Missing what="项目" back={<Link to="/">回到全部项目</Link>} /> : <ErrorText error={project.error} />}
      {p && (
        <>
          <h2>{p.name}</h2>
          <p className="mono muted">{p.localPath}</p>
          <Threads project={p} teams={teams.data ?? []} />
          <Files projectId={p.id} basePath={p.localPath} />
          <ProjectConfigSync projectId={p.id} />
          <ProjectPreviews project={p} />
          <EditProject project={p} teams={teams.data ?? []} onSaved={project.reload} />
        </>
      )}
    </section>
  );
}

function Threads({ project, teams }: { project: Project; teams: Team[] }) {
  const threads = useLoad((signal) => threadsApi.ofProject(project.id, signal), [project.id]);
  const [name, setName] = useState("");
  const [teamId, setTeamId] = useState("");
  const [search, setSearch] = useState("");
  const create = useAction();
  const change = useAction();
  // The route answers every thread of the project, so the filter runs here.
  const wanted = search.trim().toLowerCase();
  const shown = (threads.data ?? []).filter((t) => t.name.toLowerCase().includes(wanted));
  // A project's own team answers every thread in it, whatever team the
  // thread names: the thread's choice counts only in a project without one.
  const projectTeam = project.workflowTemplateId ? teams.find((t) => t.id === project.workflowTemplateId) : undefined;
  const locked = !!project.workflowTemplateId;
  const lockedWhy = `本项目已指定团队${projectTeam ? `“${projectTeam.name}”` : ""}，所有任务都由它回答；要按任务选择团队，请先在项目设置中取消项目的团队`;
  const teamName = (tid?: string) =>
    locked ? (projectTeam?.name ?? "项目团队") : (teams.find((t) => t.id === tid)?.name ?? "（项目默认）");

  const submit = async () => {
    let created: Thread | null = null;
    const workflowTemplateId = locked ? undefined : teamId || undefined;
    if (await create.act(async () => (created = await threadsApi.create(project.id, { name, workflowTemplateId })))) {
      setName("");
      if (created) navigate(`/threads/${(created as Thread).id}`, { focusComposer: true });
    }
  };

  return (
    <div className="card">
      <h3>任务</h3>
      <form
        className="form inline"
        onSubmit={(e) => {
          e.preventDefault();
          void submit();
        }}
      >
        <input name="threadName" aria-label="任务名称" placeholder="任务名称（留空为“新任务”）" value={name} onChange={(e) => setName(e.target.value)} />
        <select
          name="threadTeam"
          aria-label="任务团队"
          disabled={locked}
          title={locked ? lockedWhy : undefined}
          value={locked ? "" : teamId}
          onChange={(e) => setTeamId(e.target.value)}
        >
          <option value="">{locked ? "（由项目团队回答）" : "（项目默认团队）"}</option>
          {teams.map((t) => (
            <option key={t.id} value={t.id}>
              {t.name}
            </option>
          ))}
        </select>
        <button type="submit" disabled={create.busy}>
          新建任务
        </button>
      </form>
      {locked ? (
        <p className="hint" data-testid="team-locked">
          {lockedWhy}。
        </p>
      ) : (
        <p className="hint" data-testid="team-rule">
          任务的团队只在项目没有指定团队时生效：项目设置里指定了团队后，所有任务都由项目的团队回答。
        </p>
      )}
      <ErrorText error={create.error} />
      <input
        type="search"
        className="list-search"
        aria-label="搜索任务"
        placeholder="按名称搜索任务"
        value={search}
        onChange={(e) => setSearch(e.target.value)}
      />
      <ErrorText error={threads.error} />
      <ul className="threads" data-testid="thread-list">
        {shown.map((t) => (
          <li key={t.id}>
            <Link to={`/threads/${t.id}`}>{t.name}</Link>
            <span className="muted"> · {teamName(t.workflowTemplateId)} · {formatTime(t.createdAt)}</span>
            <select
              aria-label="更换团队"
              disabled={locked}
              title={locked ? lockedWhy : undefined}
              value={locked ? "" : (t.workflowTemplateId ?? "")}
              onChange={(e) =>
                void change
                  .act(() => threadsApi.setTeam(t.id, e.target.value))
                  .then((ok) => ok && threads.reload())
              }
            >
              <option value="">{locked ? "（由项目团队回答）" : "（项目默认团队）"}</option>
              {teams.map((tm) => (
                <option key={tm.id} value={tm.id}>
                  {tm.name}
                </option>
              ))}
            </select>
            <button
              type="button"
              className="danger"
              onClick={() => {
                void change.act(async () => {
                  if (!(await askThreadDelete(t))) return;
                  await threadsApi.remove(t.id);
                  tasksChanged();
                  threads.reload();
                });
              }}
            >
              删除
            </button>
          </li>
        ))}
        {threads.data?.length === 0 && <li className="muted">还没有任务</li>}
        {wanted && threads.data?.length !== 0 && shown.length === 0 && <li className="muted">没有名称含“{search.trim()}”的任务</li>}
      </ul>
      <ErrorText error={change.error} />
    </div>
  );
}

function Files({ projectId, basePath }: { projectId: string; basePath: string }) {
  const [path, setPath] = useState("");
  const [list, setList] = useState<FileList | null>(null);
  const [content, setContent] = useState<{ path: string; text: string } | null>(null);
  const load = useAction();
  useEffect(() => {
    void load.act(async () => setList(await projects.files(projectId, path)));
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [projectId, path]);
  const open = (f: FileInfo) =>
    load.act(async () => {
      const r = await filesApi.content(basePath, f.path);
      setContent({ path: f.path, text: r.isBinary ? "（二进制文件）" : r.content + (r.truncated ? "\n…（已截断）" : "") });
    });
  const parent = path.includes("/") ? path.slice(0, path.lastIndexOf("/")) : "";
  return (
    <div className="card">
      <h3>文件</h3>
      <div className="mono muted">/{path}</div>
      <ul className="files">
        {path && (
          <li>
            <button type="button" className="linkish" onClick={() => setPath(parent)}>
              上一级
            </button>
          </li>
        )}
        {(list?.files ?? []).map((f) => (
          <li key={f.path}>
            <button type="button" className="linkish" onClick={() => (f.isDir ? setPath(f.path) : void open(f))}>
              {f.name}{f.isDir ? "/" : ""}
            </button>
          </li>
        ))}
        {list && (list.files ?? []).length === 0 && <li className="muted">空文件夹</li>}
      </ul>
      <ErrorText error={load.error} />
      {content && (
        <div>
          <div className="mono">{content.path}</div>
          <pre className="file-view">{content.text}</pre>
        </div>
      )}
    </div>
  );
}

function EditProject({ project, teams, onSaved }: { project: Project; teams: Team[]; onSaved: () => void }) {
  const [name, setName] = useState(project.name);
  const [description, setDescription] = useState(project.description ?? "");
  const [teamId, setTeamId] = useState(project.workflowTemplateId ?? "");
  const save = useAction();
  return (
    <div className="card">
      <h3>项目设置</h3>
      <form
        className="form"
        onSubmit={(e) => {
          e.preventDefault();
          void save.act(() => projects.update(project.id, { name, description, workflowTemplateId: teamId })).then((ok) => ok && onSaved());
        }}
      >
        <label>
          名称
          <input value={name} onChange={(e) => setName(e.target.value)} />
        </label>
        <label>
          描述
          <input value={description} onChange={(e) => setDescription(e.target.value)} />
        </label>
        <label>
          团队
          <select value={teamId} onChange={(e) => setTeamId(e.target.value)}>
            <option value="">（不指定）</option>
            {teams.map((t) => (
              <option key={t.id} value={t.id}>
                {t.name}
              </option>
            ))}
          </select>
        </label>
        <button type="submit" disabled={save.busy}>
          保存
        </button>
        <button
          type="button"
          className="danger"
          onClick={() => {
            void save.act(async () => {
              if (!(await askProjectDelete(project))) return;
              await projects.remove(project.id);
              tasksChanged();
              navigate("/");
            });
          }}
        >
          删除项目
        </button>
        <ErrorText error={save.error} />
      </form>
    </div>
  );
}

async function lossOf(thread: { id: string; name: string }, pending: { threadId: string }[]): Promise<ThreadLoss> {
  const [runs, queued] = await Promise.all([
    invocations.ofThread(thread.id),
    // Counted, not read: a waiting text may be megabytes. A server without
    // waiting messages has none.
    messages.waitingCount(thread.id).catch(() => 0),
  ]);
  return { name: thread.name, runs, waiting: pending.filter((p) => p.threadId === thread.id).length, queued };
}

async function askThreadDelete(thread: { id: string; name: string }): Promise<boolean> {
  return confirm(threadDeleteText(await lossOf(thread, await humanTasks.list("pending"))));
}

async function askProjectDelete(project: { id: string; name: string }): Promise<boolean> {
  const [list, pending] = await Promise.all([threadsApi.ofProject(project.id), humanTasks.list("pending")]);
  return confirm(projectDeleteText(project.name, await Promise.all((list ?? []).map((t) => lossOf(t, pending)))));
}
