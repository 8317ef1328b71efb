// Skills: the list with tag, source and text filters; creating, uploading a
// zip, importing from a repository or the skills directory; one skill's page
// with its edit form, deletion and role bindings.
import { useState } from "react";
import { navigate } from "../router";
import { AGENT_TYPES, SOURCE_TYPES, agentLabel, sourceLabel, splitTags } from "../catalogue";
import { bindKind } from "../client/bindings";
import { registries as registriesApi, skills as skillsApi, type Skill } from "../client/catalogue";
import { ErrorText, Link, formatTime, useAction, useLoad } from "../ui";
import { AssetRoles } from "../components/CatalogueBindings";
import { Choice, DeleteButton, SearchBox, usePagedList } from "../components/CatalogueParts";
import { FieldsForm, type Field } from "../components/FieldsForm";

export function SkillsTab() {
  const [search, setSearch] = useState("");
  const [tag, setTag] = useState("");
  const [source, setSource] = useState("");
  const skills = usePagedList(skillsApi, { search, tag, source_type: source });
  const tags = useLoad((signal) => skillsApi.tags(signal), []);
  const row = useAction();
  const reload = () => {
    skills.reload();
    tags.reload();
  };

  return (
    <>
      <div className="form inline">
        <SearchBox value={search} onChange={setSearch} placeholder="名称或说明" />
        <Choice label="标签" value={tag} onChange={setTag} options={(tags.data ?? []).map((t) => [t, t])} all="（全部）" />
        <Choice label="来源" value={source} onChange={setSource} options={SOURCE_TYPES} all="（全部）" />
      </div>
      <ErrorText error={skills.error} />
      <table className="list" data-testid="skill-list">
        <thead>
          <tr>
            <th>名称</th>
            <th>说明</th>
            <th>标签</th>
            <th>来源</th>
            <th>支持的 Agent</th>
            <th />
          </tr>
        </thead>
        <tbody>
          {skills.items.map((s) => (
            <tr key={s.id}>
              <td>
                <Link to={`/catalogue/skills/${s.id}`}>{s.name}</Link>
                {s.isPublic && <span className="tag">公开</span>}
              </td>
              <td className="muted">{s.description}</td>
              <td>
                {(s.tags ?? []).map((t) => (
                  <span key={t} className="tag">
                    {t}
                  </span>
                ))}
              </td>
              <td>{sourceLabel(s.sourceType)}</td>
              <td>{(s.supportedAgents ?? []).map(agentLabel).join("、")}</td>
              <td>
                <DeleteButton question={`删除技能“${s.name}”？`} action={row} remove={() => skillsApi.remove(s.id)} onDone={reload} />
              </td>
            </tr>
          ))}
          {skills.data?.data.length === 0 && (
            <tr>
              <td colSpan={6} className="muted">
                没有技能
              </td>
            </tr>
          )}
        </tbody>
      </table>
      <ErrorText error={row.error} />
      {skills.pager}
      <div className="columns">
        <UploadSkill onDone={reload} />
        <ImportFromRepo onDone={reload} />
      </div>
      <ImportFromDirectory onDone={reload} />
      <CreateSkill onDone={reload} />
    </>
  );
}

function AgentTypeChoice({ value, onChange }: { value: string[]; onChange: (v: string[]) => void }) {
  return (
    <fieldset>
      <legend>支持的 Agent</legend>
      {AGENT_TYPES.map(([k, l]) => (
        <label key={k} className="option">
          <input
            type="checkbox"
            checked={value.includes(k)}
            onChange={() => onChange(value.includes(k) ? value.filter((x) => x !== k) : [...value, k])}
          />
          {l}
        </label>
      ))}
    </fieldset>
  );
}

// The tags text with the built-in tags to pick from.
function TagsInput({ value, onChange }: { value: string; onChange: (v: string) => void }) {
  const builtin = useLoad((signal) => skillsApi.builtinTags(signal), []);
  const current = splitTags(value);
  const toggle = (t: string) =>
    onChange((current.includes(t) ? current.filter((x) => x !== t) : [...current, t]).join(", "));
  return (
    <>
      <label>
        标签（逗号分隔）
        <input value={value} onChange={(e) => onChange(e.target.value)} />
      </label>
      <details className="hint">
        <summary>内置标签</summary>
        {(builtin.data ?? []).map((c) => (
          <div key={c.name}>
            {c.name}：
            {c.tags.map((t) => (
              <button key={t} type="button" className={current.includes(t) ? "small active" : "small"} onClick={() => toggle(t)}>
                {t}
              </button>
            ))}
          </div>
        ))}
      </details>
    </>
  );
}

const EMPTY_SKILL = { name: "", description: "", tags: "", sourceType: "personal", supportedAgents: ["claude_code"], isPublic: false };

// The fields a skill's create and edit forms share.
const tagsField = <F extends { tags: string }>(): Field<F> => ({
  kind: "custom",
  key: "tags",
  render: (form, set) => <TagsInput value={form.tags} onChange={(tags) => set({ tags } as Partial<F>)} />,
});
const agentsField = <F extends { supportedAgents: string[] }>(): Field<F> => ({
  kind: "custom",
  key: "supportedAgents",
  render: (form, set) => <AgentTypeChoice value={form.supportedAgents} onChange={(supportedAgents) => set({ supportedAgents } as Partial<F>)} />,
});

function CreateSkill({ onDone }: { onDone: () => void }) {
  return (
    <FieldsForm
      title="新建技能"
      className="form"
      initial={EMPTY_SKILL}
      fields={[
        { kind: "text", key: "name", label: "技能名称" },
        { kind: "text", key: "description", label: "技能说明" },
        tagsField(),
        { kind: "choice", key: "sourceType", label: "来源类型", options: SOURCE_TYPES },
        agentsField(),
        { kind: "check", key: "isPublic", label: "公开" },
      ]}
      submit={(form) => skillsApi.create({ ...form, tags: splitTags(form.tags) })}
      onDone={onDone}
      button="创建技能"
      busyButton="创建中…"
    />
  );
}

function UploadSkill({ onDone }: { onDone: () => void }) {
  const [file, setFile] = useState<File | null>(null);
  const [dir, setDir] = useState("");
  const [description, setDescription] = useState("");
  const [source, setSource] = useState("personal");
  const [input, setInput] = useState(0); // remounts the file input to clear it
  const upload = useAction();
  return (
    <div className="card">
      <h3>上传技能包</h3>
      <form
        className="form"
        onSubmit={(e) => {
          e.preventDefault();
          const form = new FormData();
          if (file) form.append("file", file, file.name);
          form.append("directory_name", dir);
          form.append("description", description);
          form.append("source_type", source);
          void upload.act(() => skillsApi.upload(form)).then((ok) => {
            if (!ok) return;
            setFile(null);
            setDir("");
            setDescription("");
            setInput((n) => n + 1);
            onDone();
          });
        }}
      >
        <label>
          技能 zip 文件
          <input
            key={input}
            type="file"
            accept=".zip"
            onChange={(e) => {
              const f = e.target.files?.[0] ?? null;
              setFile(f);
              if (f && !dir) setDir(f.name.replace(/\.zip$/i, ""));
            }}
          />
        </label>
        <label>
          目录名
          <input value={dir} onChange={(e) => setDir(e.target.value)} />
        </label>
        <label>
          说明
          <input value={description} onChange={(e) => setDescription(e.target.value)} />
        </label>
        <Choice label="来源类型" value={source} onChange={setSource} options={SOURCE_TYPES} />
        <button type="submit" disabled={upload.busy}>
          {upload.busy ? "上传中…" : "上传"}
        </button>
        <ErrorText error={upload.error} />
      </form>
    </div>
  );
}

function ImportFromRepo({ onDone }: { onDone: () => void }) {
  return (
    <FieldsForm
      title="从仓库导入"
      className="form"
      initial={{ url: "" }}
      fields={[
        { kind: "text", key: "url", label: "仓库地址", placeholder: "https://github.com/owner/skill" },
        { kind: "custom", key: "hint", render: () => <p className="hint">仓库根目录需要有 SKILL.md。</p> },
      ]}
      submit={(form) => skillsApi.importRepo(form.url)}
      onDone={onDone}
      button="从仓库导入"
      busyButton="导入中…"
    />
  );
}

type DirectorySkill = Record<string, unknown>;
const text = (v: unknown) => (typeof v === "string" ? v : v === undefined || v === null ? "" : JSON.stringify(v));

function ImportFromDirectory({ onDone }: { onDone: () => void }) {
  const registries = useLoad((signal) => registriesApi.list(signal), []);
  const [registryId, setRegistryId] = useState("");
  const [listed, setListed] = useState<DirectorySkill[] | null>(null);
  const [importing, setImporting] = useState("");
  const list = useAction();
  const imp = useAction();
  const chosen = registryId || registries.data?.data[0]?.id || "";

  return (
    <div className="card">
      <h3>从技能目录导入</h3>
      <p className="hint" id="directory-setting">技能目录的地址取自服务器配置项 skill.directory_base_url；没有配置时服务器无法列出目录。</p>
      <ErrorText error={registries.error} />
      <form
        className="form inline"
        onSubmit={(e) => {
          e.preventDefault();
          void list.act(async () => {
            setListed(await skillsApi.listFederated(chosen));
          });
        }}
      >
        <label>
          联邦源
          <select value={chosen} onChange={(e) => setRegistryId(e.target.value)}>
            {registries.data?.data.length === 0 && <option value="">（先添加技能注册表）</option>}
            {(registries.data?.data ?? []).map((r) => (
              <option key={r.id} value={r.id}>
                {r.displayName || r.name}
              </option>
            ))}
          </select>
        </label>
        <button type="submit" disabled={list.busy} aria-describedby="directory-setting">
          {list.busy ? "读取中…" : "列出目录中的技能"}
        </button>
      </form>
      <ErrorText error={list.error} />
      {listed && (
        <ul className="files" data-testid="directory-skills">
          {listed.map((s, i) => {
            const name = text(s.name);
            return (
              <li key={`${name}-${i}`}>
                <strong>{name}</strong> <span className="muted">{text(s.description)}</span>
                <button
                  type="button"
                  className="small"
                  disabled={imp.busy || !name}
                  onClick={() => {
                    setImporting(name);
                    void imp.act(() => skillsApi.importFederated(chosen, name)).then((ok) => ok && onDone());
                  }}
                >
                  {imp.busy && importing === name ? "导入中…" : "导入"}
                </button>
              </li>
            );
          })}
          {listed.length === 0 && <li className="muted">目录中没有技能</li>}
        </ul>
      )}
      <ErrorText error={imp.error} />
    </div>
  );
}

export function SkillDetail({ id }: { id: string }) {
  const skill = useLoad((signal) => skillsApi.get(id, signal), [id]);
  const remove = useAction();
  const s = skill.data;
  return (
    <>
      <p>
        <Link to="/catalogue/skills">← 全部技能</Link>
      </p>
      <ErrorText error={skill.error} />
      {s && (
        <>
          <h3>
            技能：{s.name}
            <span className="tag">{sourceLabel(s.sourceType)}</span>
            <span className="tag">{STATUSES.find(([k]) => k === s.status)?.[1] ?? s.status}</span>
          </h3>
          <p className="muted">
            使用 {s.useCount} 次 · 更新于 {formatTime(s.updatedAt)}
          </p>
          <EditSkill key={s.updatedAt} skill={s} onSaved={skill.reload} />
          <AssetRoles kind={bindKind("skills")} assetId={s.id} />
          <DeleteButton
            label="删除技能"
            question={`删除技能“${s.name}”？`}
            action={remove}
            remove={() => skillsApi.remove(s.id)}
            onDone={() => navigate("/catalogue/skills")}
          />
          <ErrorText error={remove.error} />
        </>
      )}
    </>
  );
}

const STATUSES: [string, string][] = [
  ["active", "启用"],
  ["inactive", "停用"],
];

function EditSkill({ skill, onSaved }: { skill: Skill; onSaved: () => void }) {
  const initial = {
    description: skill.description ?? "",
    tags: (skill.tags ?? []).join(", "),
    supportedAgents: skill.supportedAgents ?? [],
    status: skill.status,
    isPublic: skill.isPublic,
  };
  return (
    <FieldsForm
      className="form card"
      initial={initial}
      fields={[
        { kind: "text", key: "description", label: "技能说明" },
        tagsField(),
        agentsField(),
        {
          kind: "choice",
          key: "status",
          label: "状态",
          options: STATUSES.some(([k]) => k === skill.status) ? STATUSES : [...STATUSES, [skill.status, skill.status]],
        },
        { kind: "check", key: "isPublic", label: "公开" },
      ]}
      submit={(form) => skillsApi.update(skill.id, { ...form, tags: splitTags(form.tags) })}
      onDone={onSaved}
      button="保存"
      busyButton="保存中…"
    />
  );
}
