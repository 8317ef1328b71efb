// Subagents, commands and rules: named Markdown texts, listed, written in
// an editor beside its preview, and bound to roles from their own page.
import { useState } from "react";
import { bindKind, ownedSkills, type BindKind } from "../client/bindings";
import { markdownAssets, type MarkdownAssets, type MarkdownAsset } from "../client/catalogue";
import { Markdown } from "../markdown";
import { navigate } from "../router";
import { ErrorText, Link, formatTime, useAction, useLoad } from "../ui";
import { AssetRoles, KindBindings } from "../components/CatalogueBindings";
import { DeleteButton, SearchBox, usePagedList } from "../components/CatalogueParts";
import { FieldsForm, type Field } from "../components/FieldsForm";

export interface MarkdownKind {
  key: "subagents" | "commands" | "rules";
  label: string;
  assets: MarkdownAssets;
  bind: BindKind;
  skills?: BindKind; // the kinds that bring skills along
}

export const MARKDOWN_KINDS: MarkdownKind[] = [
  { key: "subagents", label: "子代理", assets: markdownAssets.subagents, bind: bindKind("subagents"), skills: ownedSkills("subagents") },
  { key: "commands", label: "命令", assets: markdownAssets.commands, bind: bindKind("commands"), skills: ownedSkills("commands") },
  { key: "rules", label: "规约", assets: markdownAssets.rules, bind: bindKind("rules") },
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

const contentField = <F extends { content: string }>(): Field<F> => ({
  kind: "custom",
  key: "content",
  render: (form, set) => <MarkdownEditor label="内容（Markdown）" value={form.content} onChange={(content) => set({ content } as Partial<F>)} />,
});

export function MarkdownAssetsTab({ kind }: { kind: MarkdownKind }) {
  const [search, setSearch] = useState("");
  const items = usePagedList(kind.assets, { search });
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
                <DeleteButton question={`删除${kind.label}“${a.name}”？`} action={row} remove={() => kind.assets.remove(a.id)} onDone={items.reload} />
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
      <FieldsForm
        title={`新建${kind.label}`}
        className="form wide"
        initial={EMPTY}
        fields={[
          { kind: "text", key: "name", label: "名称", placeholder: "小写字母、数字和中划线，以字母开头" },
          { kind: "text", key: "description", label: "说明" },
          contentField(),
        ]}
        submit={(form) => kind.assets.create(form)}
        onDone={items.reload}
        button={`创建${kind.label}`}
        busyButton="创建中…"
      />
    </>
  );
}

export function MarkdownAssetDetail({ kind, id }: { kind: MarkdownKind; id: string }) {
  const asset = useLoad((signal) => kind.assets.get(id, signal), [kind.assets, id]);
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
            remove={() => kind.assets.remove(a.id)}
            onDone={() => navigate(`/catalogue/${kind.key}`)}
          />
          <ErrorText error={remove.error} />
        </>
      )}
    </>
  );
}

function EditMarkdownAsset({ kind, asset, onSaved }: { kind: MarkdownKind; asset: MarkdownAsset; onSaved: () => void }) {
  return (
    <FieldsForm
      className="form wide card"
      initial={{ description: asset.description ?? "", content: asset.content ?? "" }}
      fields={[{ kind: "text", key: "description", label: "说明" }, contentField()]}
      submit={(form) => kind.assets.update(asset.id, form)}
      onDone={onSaved}
      button="保存"
      busyButton="保存中…"
    />
  );
}
