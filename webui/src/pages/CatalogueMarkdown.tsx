// Subagents, commands and rules: named Markdown texts, listed, written in
// an editor beside its preview, and bound to roles from their own page.
import { useState } from "react";
import { api } from "../api";
import { bindKind, ownedSkills, type BindKind, type MarkdownAsset } from "../catalogue";
import { Markdown } from "../markdown";
import { navigate } from "../router";
import { ErrorText, Link, formatTime, useAction, useLoad } from "../ui";
import { AssetRoles, KindBindings } from "./CatalogueBindings";
import { DeleteButton, SearchBox, usePagedList } from "./CatalogueParts";

export interface MarkdownKind {
  key: "subagents" | "commands" | "rules";
  label: string;
  bind: BindKind;
  skills?: BindKind; // the kinds that bring skills along
}

export const MARKDOWN_KINDS: MarkdownKind[] = [
  { key: "subagents", label: "子代理", bind: bindKind("subagents"), skills: ownedSkills("subagents") },
  { key: "commands", label: "命令", bind: bindKind("commands"), skills: ownedSkills("commands") },
  { key: "rules", label: "规约", bind: bindKind("rules") },
];

// A Markdown text area with its rendering beside it.
export function MarkdownEditor({ label, value, onChange }: { label: string; value: string; onChange: (v: string) => void }) {
  return (
    <div className="md-editor">
      <label>
        {label}
        <textarea value={value} onChange={(e) => onChange(e.target.value)} rows={14} />
      </label>
      <div className="md-preview" data-testid="markdown-preview">
        <div className="hint">预览</div>
        {value.trim() ? <Markdown text={value} /> : <p className="muted">（空）</p>}
      </div>
    </div>
  );
}

const EMPTY = { name: "", description: "", content: "" };

export function MarkdownAssetsTab({ kind }: { kind: MarkdownKind }) {
  const [search, setSearch] = useState("");
  const items = usePagedList<MarkdownAsset>(`/${kind.key}`, { search });
  const [form, setForm] = useState(EMPTY);
  const create = useAction();
  const row = useAction();

  return (
    <>
      <div className="form inline">
        <SearchBox value={search} onChange={setSearch} />
      </div>
      <ErrorText error={items.error} />
      <table className="list">
        <thead>
          <tr>
            <th>名称</th>
            <th>说明</th>
            <th>更新时间</th>
            <th />
          </tr>
        </thead>
        <tbody>
          {items.items.map((a) => (
            <tr key={a.id}>
              <td>
                <Link to={`/catalogue/${kind.key}/${a.id}`}>{a.name}</Link>
              </td>
              <td className="muted">{a.description}</td>
              <td className="muted">{formatTime(a.updatedAt)}</td>
              <td>
                <DeleteButton question={`删除${kind.label}“${a.name}”？`} action={row} remove={() => api("DELETE", `/${kind.key}/${a.id}`)} onDone={items.reload} />
              </td>
            </tr>
          ))}
          {items.data?.data.length === 0 && (
            <tr>
              <td colSpan={4} className="muted">
                没有{kind.label}
              </td>
            </tr>
          )}
        </tbody>
      </table>
      <ErrorText error={row.error} />
      {items.pager}
      <div className="card">
        <h3>新建{kind.label}</h3>
        <form
          className="form wide"
          onSubmit={(e) => {
            e.preventDefault();
            void create.act(() => api("POST", `/${kind.key}`, form)).then((ok) => {
              if (!ok) return;
              setForm(EMPTY);
              items.reload();
            });
          }}
        >
          <label>
            名称
            <input value={form.name} onChange={(e) => setForm({ ...form, name: e.target.value })} placeholder="小写字母、数字和中划线，以字母开头" />
          </label>
          <label>
            说明
            <input value={form.description} onChange={(e) => setForm({ ...form, description: e.target.value })} />
          </label>
          <MarkdownEditor label="内容（Markdown）" value={form.content} onChange={(content) => setForm({ ...form, content })} />
          <button type="submit" disabled={create.busy}>
            {create.busy ? "创建中…" : `创建${kind.label}`}
          </button>
          <ErrorText error={create.error} />
        </form>
      </div>
    </>
  );
}

export function MarkdownAssetDetail({ kind, id }: { kind: MarkdownKind; id: string }) {
  const asset = useLoad(() => api<MarkdownAsset>("GET", `/${kind.key}/${id}`), [kind.key, id]);
  const remove = useAction();
  const a = asset.data;
  return (
    <>
      <p>
        <Link to={`/catalogue/${kind.key}`}>← 全部{kind.label}</Link>
      </p>
      <ErrorText error={asset.error} />
      {a && (
        <>
          <h3>
            {kind.label}：{a.name}
          </h3>
          <EditMarkdownAsset key={a.updatedAt} kind={kind} asset={a} onSaved={asset.reload} />
          <AssetRoles kind={kind.bind} assetId={a.id} />
          {kind.skills && (
            <div className="card">
              <h3>附带的技能</h3>
              <KindBindings kind={kind.skills} ownerId={a.id} />
            </div>
          )}
          <DeleteButton
            label={`删除${kind.label}`}
            question={`删除${kind.label}“${a.name}”？`}
            action={remove}
            remove={() => api("DELETE", `/${kind.key}/${a.id}`)}
            onDone={() => navigate(`/catalogue/${kind.key}`)}
          />
          <ErrorText error={remove.error} />
        </>
      )}
    </>
  );
}

function EditMarkdownAsset({ kind, asset, onSaved }: { kind: MarkdownKind; asset: MarkdownAsset; onSaved: () => void }) {
  const [description, setDescription] = useState(asset.description ?? "");
  const [content, setContent] = useState(asset.content ?? "");
  const save = useAction();
  return (
    <form
      className="form wide card"
      onSubmit={(e) => {
        e.preventDefault();
        void save.act(() => api("PUT", `/${kind.key}/${asset.id}`, { description, content })).then((ok) => ok && onSaved());
      }}
    >
      <label>
        说明
        <input value={description} onChange={(e) => setDescription(e.target.value)} />
      </label>
      <MarkdownEditor label="内容（Markdown）" value={content} onChange={setContent} />
      <button type="submit" disabled={save.busy}>
        {save.busy ? "保存中…" : "保存"}
      </button>
      <ErrorText error={save.error} />
    </form>
  );
}
