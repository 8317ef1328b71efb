import { useState } from "react";
import {
  packages,
  type AssetAction,
  type AssetPackagePreview,
  type ImportResult,
  type PackageKind as Kind,
  type PreviewItem,
  type TeamPackageImportConfirm,
  type TeamPackagePreview,
} from "../client/packages";
import { ImportResultView } from "../components/Packages";
import { ASSET_KINDS } from "../packages";
import { ErrorText, useAction, useLoad } from "../ui";

const EXPORT_KEYS: Record<string, string> = {
  skills: "skillIds",
  commands: "commandIds",
  subagents: "subagentIds",
  rules: "ruleIds",
  settings: "settingsIds",
};

// Chosen catalogue assets exported as one asset package download.
function AssetExport() {
  const lists = useLoad((signal) => Promise.all(ASSET_KINDS.map((k) => packages.assetNames(k.key, signal))), []);
  const [chosen, setChosen] = useState<Record<string, string[]>>({});
  const [saved, setSaved] = useState("");
  const run = useAction();
  const count = Object.values(chosen).reduce((n, ids) => n + ids.length, 0);
  const toggle = (key: string, id: string) =>
    setChosen((c) => {
      const ids = c[key] ?? [];
      return { ...c, [key]: ids.includes(id) ? ids.filter((x) => x !== id) : [...ids, id] };
    });
  return (
    <div className="card" data-testid="asset-export">
      <h3>导出资产包</h3>
      <ErrorText error={lists.error} />
      <div className="columns">
        {ASSET_KINDS.map((k, i) => (
          <fieldset key={k.key}>
            <legend>{k.label}</legend>
            {(lists.data?.[i] ?? []).map((a) => (
              <label key={a.id} className="option">
                <input type="checkbox" checked={(chosen[k.key] ?? []).includes(a.id)} onChange={() => toggle(k.key, a.id)} />
                {a.name}
              </label>
            ))}
            {lists.data && lists.data[i].length === 0 && <span className="muted">无</span>}
          </fieldset>
        ))}
      </div>
      <button
        type="button"
        disabled={run.busy || count === 0}
        onClick={() => {
          setSaved("");
          const body = Object.fromEntries(Object.entries(chosen).map(([k, ids]) => [EXPORT_KEYS[k], ids]));
          void run.act(async () => setSaved(await packages.exportAssets(body)));
        }}
      >
        {run.busy ? "导出中…" : `导出所选（${count}）`}
      </button>
      {saved && <span className="hint">已下载 {saved}</span>}
      <ErrorText error={run.error} />
    </div>
  );
}

const ITEM_ACTIONS: [string, string][] = [
  ["overwrite", "覆盖"],
  ["skip", "跳过"],
  ["keep", "不存在时导入"],
];
const WORKFLOW_ACTIONS: [string, string][] = [
  ["overwrite", "导入（同名时保留本地）"],
  ["skip", "跳过"],
];

// What is chosen first: nothing local is replaced unless the person says so.
const initialAction = (exists: boolean) => (exists ? "skip" : "overwrite");
const itemKey = (type: string, name: string) => `${type}\u0000${name}`;

interface Choices {
  workflow: string;
  items: Record<string, string>;
}

function initialChoices(kind: Kind, preview: TeamPackagePreview | AssetPackagePreview): Choices {
  const items: Record<string, string> = {};
  for (const k of ASSET_KINDS) for (const a of preview.assets[k.key] ?? []) items[itemKey(k.word, a.name)] ??= initialAction(a.exists);
  let workflow = "overwrite";
  if (kind === "team") {
    const t = preview as TeamPackagePreview;
    for (const r of t.roles) items[itemKey("role", r.name)] ??= initialAction(r.exists);
    workflow = initialAction(t.workflow.exists);
  }
  return { workflow, items };
}

function confirmBody(kind: Kind, preview: TeamPackagePreview | AssetPackagePreview, choices: Choices) {
  const assetActions: AssetAction[] = [];
  for (const k of ASSET_KINDS) {
    for (const a of preview.assets[k.key] ?? []) assetActions.push({ assetType: k.word, name: a.name, action: choices.items[itemKey(k.word, a.name)] });
  }
  if (kind === "asset") return { mode: "custom", assetActions };
  const roleActions = (preview as TeamPackagePreview).roles.map((r) => ({ name: r.name, action: choices.items[itemKey("role", r.name)] }));
  const body: TeamPackageImportConfirm = { mode: "custom", workflowAction: choices.workflow, roleActions, assetActions };
  return body;
}

export function PackagesPage() {
  const [kind, setKind] = useState<Kind>("team");
  const [file, setFile] = useState<File | null>(null);
  const [inputKey, setInputKey] = useState(0);
  const [preview, setPreview] = useState<TeamPackagePreview | AssetPackagePreview | null>(null);
  const [choices, setChoices] = useState<Choices>({ workflow: "overwrite", items: {} });
  const [result, setResult] = useState<ImportResult | null>(null);
  const load = useAction();
  const importing = useAction();

  const reset = () => {
    setPreview(null);
    setResult(null);
    load.setError(null);
    importing.setError(null);
  };

  const runPreview = () =>
    file &&
    void load.act(async () => {
      setResult(null);
      const p = await packages.preview(kind, file);
      setPreview(p);
      setChoices(initialChoices(kind, p));
    });

  const runImport = () =>
    file &&
    preview &&
    void importing.act(async () => setResult(await packages.import(kind, file, confirmBody(kind, preview, choices))));

  const setAll = (action: string) =>
    setChoices((c) => ({
      workflow: action === "skip" ? "skip" : "overwrite",
      items: Object.fromEntries(Object.keys(c.items).map((k) => [k, action])),
    }));
  const setItem = (key: string, action: string) => setChoices((c) => ({ ...c, items: { ...c.items, [key]: action } }));

  return (
    <section>
      <h2>团队包与资产包</h2>
      <p className="hint">团队包在“团队”页导出。上传后先预览，再为每一项选择操作并确认导入。</p>
      <div className="form">
        <label>
          包类型
          <select
            value={kind}
            onChange={(e) => {
              setKind(e.target.value as Kind);
              reset();
            }}
          >
            <option value="team">团队包</option>
            <option value="asset">资产包</option>
          </select>
        </label>
        <label>
          包文件（.zip）
          <input
            key={inputKey}
            type="file"
            accept=".zip,application/zip"
            onChange={(e) => {
              setFile(e.target.files?.[0] ?? null);
              reset();
            }}
          />
        </label>
        <div>
          <button type="button" disabled={!file || load.busy || importing.busy} onClick={runPreview}>
            {load.busy ? "预览中…" : "预览"}
          </button>
        </div>
        <ErrorText error={load.error} />
      </div>

      {preview && (
        <div className="card pkg-preview" data-testid="package-preview">
          <h3>预览</h3>
          <div>
            <button type="button" onClick={() => setAll("overwrite")}>
              全部覆盖
            </button>
            <button type="button" onClick={() => setAll("skip")}>
              全部跳过
            </button>
          </div>
          <table className="list">
            <thead>
              <tr>
                <th>类型</th>
                <th>名称</th>
                <th>本地</th>
                <th>操作</th>
              </tr>
            </thead>
            <tbody>
              {kind === "team" && (
                <PreviewRow
                  type="团队"
                  item={(preview as TeamPackagePreview).workflow}
                  options={WORKFLOW_ACTIONS}
                  value={choices.workflow}
                  onChange={(a) => setChoices((c) => ({ ...c, workflow: a }))}
                />
              )}
              {kind === "team" &&
                (preview as TeamPackagePreview).roles.map((r, i) => (
                  <PreviewRow key={`r${i}`} type="角色" item={r} options={ITEM_ACTIONS} value={choices.items[itemKey("role", r.name)]} onChange={(a) => setItem(itemKey("role", r.name), a)} />
                ))}
              {ASSET_KINDS.flatMap((k) =>
                (preview.assets[k.key] ?? []).map((a, i) => (
                  <PreviewRow key={`${k.key}${i}`} type={k.label} item={a} options={ITEM_ACTIONS} value={choices.items[itemKey(k.word, a.name)]} onChange={(v) => setItem(itemKey(k.word, a.name), v)} />
                )),
              )}
            </tbody>
          </table>
          <button type="submit" disabled={importing.busy || load.busy} onClick={runImport}>
            {importing.busy ? "导入中…" : "确认导入"}
          </button>
          <ErrorText error={importing.error} />
        </div>
      )}

      {result && (
        <div className="card" data-testid="import-result">
          <h3>导入结果</h3>
          <ImportResultView result={result} />
          <button
            type="button"
            onClick={() => {
              setFile(null);
              setInputKey((k) => k + 1);
              reset();
            }}
          >
            导入另一个包
          </button>
        </div>
      )}
      <AssetExport />
    </section>
  );
}

function PreviewRow({
  type,
  item,
  options,
  value,
  onChange,
}: {
  type: string;
  item: PreviewItem;
  options: [string, string][];
  value: string;
  onChange: (action: string) => void;
}) {
  return (
    <tr>
      <td>{type}</td>
      <td>{item.name}</td>
      <td>{item.exists ? <span className="tag warn">已存在</span> : <span className="tag">新增</span>}</td>
      <td>
        <select aria-label={`${type}“${item.name}”的操作`} value={value} onChange={(e) => onChange(e.target.value)}>
          {options.map(([v, label]) => (
            <option key={v} value={v}>
              {label}
            </option>
          ))}
        </select>
      </td>
    </tr>
  );
}
