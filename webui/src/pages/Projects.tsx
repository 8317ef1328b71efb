import { useState } from "react";
import { files } from "../client/files";
import { projects as projectsApi } from "../client/projects";
import { teams as teamsApi } from "../client/teams";
import { ErrorText, Link, formatTime, useAction, useLoad } from "../ui";
import { CliNotice } from "../components/CliHelp";
import { FolderPicker } from "../components/FolderPicker";
import { ImThreads } from "../components/Previews";

export function ProjectsPage() {
  const projects = useLoad((signal) => projectsApi.list(signal), []);
  const teams = useLoad((signal) => teamsApi.list(signal), []);
  const [name, setName] = useState("");
  const [description, setDescription] = useState("");
  const [localPath, setLocalPath] = useState("");
  const [teamId, setTeamId] = useState("");
  const create = useAction();

  const submit = async () => {
    const made = () => ensureFolder(localPath).then(() => projectsApi.create({ name, description, localPath, workflowTemplateId: teamId }));
    if (await create.act(made)) {
      setName("");
      setDescription("");
      setLocalPath("");
      projects.reload();
    }
  };

  return (
    <section>
      <h2>项目</h2>
      <CliNotice fresh={projects.data !== null && projects.data.length === 0} />
      <ErrorText error={projects.error} />
      <table className="list" data-testid="project-list">
        <thead>
          <tr>
            <th>名称</th>
            <th>本地路径</th>
            <th>创建时间</th>
          </tr>
        </thead>
        <tbody>
          {(projects.data ?? []).map((p) => (
            <tr key={p.id}>
              <td>
                <Link to={`/projects/${p.id}`}>{p.name}</Link>
              </td>
              <td className="mono">{p.localPath}</td>
              <td>{formatTime(p.createdAt)}</td>
            </tr>
          ))}
          {projects.data?.length === 0 && (
            <tr>
              <td colSpan={3} className="muted">
                还没有项目
              </td>
            </tr>
          )}
        </tbody>
      </table>
      <ImThreads />

      <h3>新建项目</h3>
      <form
        className="form"
        onSubmit={(e) => {
          e.preventDefault();
          void submit();
        }}
      >
        <label>
          名称
          <input name="projectName" value={name} onChange={(e) => setName(e.target.value)} />
        </label>
        <label>
          描述
          <input name="projectDescription" value={description} onChange={(e) => setDescription(e.target.value)} />
        </label>
        <FolderPicker value={localPath} onChange={setLocalPath} />
        <label>
          团队
          <select value={teamId} onChange={(e) => setTeamId(e.target.value)}>
            <option value="">（不指定）</option>
            {(teams.data ?? []).map((t) => (
              <option key={t.id} value={t.id}>
                {t.name}
              </option>
            ))}
          </select>
        </label>
        <button type="submit" disabled={create.busy}>
          创建项目
        </button>
        <ErrorText error={create.error} />
      </form>
    </section>
  );
}

// The folder picker promises to create a folder that does not exist yet: it
// is made, in its existing parent, before the project that works in it. A
// folder that cannot be made stops the project, saying why.
async function ensureFolder(localPath: string): Promise<void> {
  if (!localPath.trim()) return;
  const v = await files.validate(localPath);
  if (!v.isValid) throw new Error(v.error || "路径无效");
  if (v.exists && !v.isDir) throw new Error("这是一个文件，不是文件夹");
  if (v.exists) return;
  const path = localPath.replace(/[\\/]+$/, "");
  const cut = Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\"));
  if (!v.canCreate || cut < 0) throw new Error("文件夹不存在且无法创建");
  await files.createFolder(path.slice(0, cut) || path.slice(0, cut + 1), path.slice(cut + 1));
}
