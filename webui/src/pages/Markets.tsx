import { useEffect, useState } from "react";
import { errorText } from "../api";
import {
  markets as marketsApi,
  teamPackageSync,
  type BatchSyncResult,
  type List,
  type Market,
  type MarketPackage,
  type SyncPreview,
  type UpdateCheckResult,
} from "../client/markets";
import { ASSET_KINDS } from "../packages";
import { ErrorText, formatTime, useAction, useLoad } from "../ui";
import type { ImportResult } from "../client/packages";
import { ImportResultView } from "../components/Packages";
import { Running } from "../components/Running";

const STATUS_TEXT: Record<string, string> = { new: "未安装", update: "有更新", latest: "已是最新" };
const packageKey = (p: { name: string; marketId: string }) => `${p.marketId}/${p.name}`;

export function MarketsPage() {
  const markets = useLoad((signal) => marketsApi.list(signal), []);
  const [packagesVersion, setPackagesVersion] = useState(0);
  const [synced, setSynced] = useState(0);
  const reloadAll = () => {
    markets.reload();
    setPackagesVersion((v) => v + 1);
  };
  return (
    <section>
      <h2>市场</h2>
      <DefaultMarket onAdded={reloadAll} />
      <AddMarket onAdded={reloadAll} />
      <h3>市场列表</h3>
      <ErrorText error={markets.error} />
      <table className="list">
        <thead>
          <tr>
            <th>名称</th>
            <th>地址</th>
            <th>分支</th>
            <th>启用</th>
            <th>自动更新</th>
            <th>上次同步</th>
            <th />
          </tr>
        </thead>
        <tbody>
          {(markets.data?.data ?? []).map((m) => (
            <MarketRow key={m.id} market={m} onChanged={reloadAll} />
          ))}
        </tbody>
      </table>
      {markets.data?.total === 0 && <p className="muted">还没有市场。</p>}
      <MarketPackages version={packagesVersion} onSynced={() => setSynced((n) => n + 1)} />
      {/* A sync makes the installed list and the last check stale: both start over. */}
      <UpdateCheck key={synced} onChecked={() => setPackagesVersion((v) => v + 1)} />
    </section>
  );
}

function DefaultMarket({ onAdded }: { onAdded: () => void }) {
  const cfg = useLoad((signal) => marketsApi.defaultConfig(signal), []);
  const add = useAction();
  return (
    <div className="card">
      <h3>默认市场</h3>
      <ErrorText error={cfg.error} />
      {cfg.data && (
        <p data-testid="default-market">
          {cfg.data.url ? (
            <>
              {cfg.data.name || "Orbana官方市场"} · <span className="mono">{cfg.data.url}</span> · {cfg.data.branch || "main"}
            </>
          ) : (
            <span className="muted" id="no-default-market">
              服务器配置中没有默认市场地址（market.url），无法添加
            </span>
          )}
        </p>
      )}
      <button
        type="button"
        disabled={add.busy || !cfg.data?.url}
        aria-describedby={cfg.data && !cfg.data.url ? "no-default-market" : undefined}
        onClick={() => void add.act(() => marketsApi.addDefault()).then((ok) => ok && onAdded())}
      >
        {add.busy ? "添加中…" : "添加默认市场"}
      </button>
      <ErrorText error={add.error} />
    </div>
  );
}

function AddMarket({ onAdded }: { onAdded: () => void }) {
  const [form, setForm] = useState({ name: "", url: "", branch: "" });
  const add = useAction();
  const set = (k: keyof typeof form) => (e: { target: { value: string } }) => setForm({ ...form, [k]: e.target.value });
  return (
    <form
      className="form inline card"
      onSubmit={(e) => {
        e.preventDefault();
        void add.act(() => marketsApi.add({ name: form.name, url: form.url, ...(form.branch && { branch: form.branch }) })).then((ok) => {
          if (!ok) return;
          setForm({ name: "", url: "", branch: "" });
          onAdded();
        });
      }}
    >
      <label>
        市场名称
        <input value={form.name} onChange={set("name")} />
      </label>
      <label>
        仓库地址
        <input value={form.url} onChange={set("url")} placeholder="https://… 或本机路径" size={40} />
      </label>
      <label>
        分支
        <input value={form.branch} onChange={set("branch")} placeholder="main" size={10} />
      </label>
      <div className="form-end">
        <button type="submit" disabled={add.busy}>
          {add.busy ? "添加中…" : "添加市场"}
        </button>
      </div>
      <ErrorText error={add.error} />
    </form>
  );
}

function MarketRow({ market: m, onChanged }: { market: Market; onChanged: () => void }) {
  const refresh = useAction();
  const change = useAction();
  const [plugins, setPlugins] = useState<number | null>(null);
  return (
    <tr>
      <td>{m.name}</td>
      <td className="mono">{m.url}</td>
      <td>{m.branch}</td>
      <td>
        <input
          type="checkbox"
          aria-label={`启用“${m.name}”`}
          checked={m.enabled}
          disabled={change.busy}
          onChange={(e) => void change.act(() => marketsApi.update(m.id, { enabled: e.target.checked })).then((ok) => ok && onChanged())}
        />
      </td>
      <td>
        <input
          type="checkbox"
          aria-label={`自动更新“${m.name}”`}
          checked={m.autoUpdate}
          disabled={change.busy}
          onChange={(e) => void change.act(() => marketsApi.update(m.id, { autoUpdate: e.target.checked })).then((ok) => ok && onChanged())}
        />
        {m.autoUpdate && <span className="muted mono"> {m.checkInterval}</span>}
      </td>
      <td>
        {m.lastSyncedAt ? formatTime(m.lastSyncedAt) : <span className="muted">从未</span>}
        {m.lastError && <div className="error">{m.lastError}</div>}
      </td>
      <td>
        <button
          type="button"
          disabled={refresh.busy}
          onClick={() => {
            setPlugins(null);
            void refresh.act(async () => setPlugins((await marketsApi.refresh(m.id)).plugins)).then(onChanged);
          }}
        >
          {refresh.busy ? "刷新中…" : "刷新"}
        </button>
        <button
          type="button"
          className="danger"
          disabled={change.busy}
          onClick={() => {
            if (confirm(`删除市场“${m.name}”？`)) void change.act(() => marketsApi.remove(m.id)).then((ok) => ok && onChanged());
          }}
        >
          删除
        </button>
        {refresh.busy && <Running what="正在克隆市场仓库" />}
        {plugins !== null && <span className="hint">已刷新：{plugins} 个条目</span>}
        <ErrorText error={refresh.error ?? change.error} />
      </td>
    </tr>
  );
}

type SyncOutcome = { kind: "one"; name: string; result: ImportResult } | { kind: "batch"; result: BatchSyncResult };

function MarketPackages({ version, onSynced }: { version: number; onSynced: () => void }) {
  // The first listing may come from the server's cache; every later one is
  // rebuilt, so installs and market changes show at once.
  const [tick, setTick] = useState(0);
  const [packages, setPackages] = useState<List<MarketPackage> | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [fetching, setFetching] = useState(false);
  useEffect(() => {
    let live = true;
    setFetching(true);
    marketsApi.packages(version + tick > 0)
      .then(
        (d) => {
          if (!live) return;
          setPackages(d);
          setLoadError(null);
        },
        (e) => live && setLoadError(errorText(e)),
      )
      .finally(() => live && setFetching(false));
    return () => {
      live = false;
    };
  }, [version, tick]);
  const reload = () => setTick((t) => t + 1);
  const [selected, setSelected] = useState<string[]>([]);
  const [preview, setPreview] = useState<SyncPreview | null>(null);
  const [outcome, setOutcome] = useState<SyncOutcome | null>(null);
  const [runningWhat, setRunningWhat] = useState("");
  const work = useAction();
  const list = packages?.data ?? [];

  const run = (what: string, f: () => Promise<void>) => {
    setRunningWhat(what);
    return work.act(f);
  };
  const syncOne = (p: MarketPackage) =>
    void run(`正在同步“${p.name}”（克隆并导入）`, async () => {
      setOutcome(null);
      setPreview(null);
      const result = await teamPackageSync.sync({ packageName: p.name, marketId: p.marketId });
      setOutcome({ kind: "one", name: p.name, result });
      reload();
      onSynced();
    });
  const syncBatch = () => {
    const chosen = list.filter((p) => selected.includes(packageKey(p)));
    void run(`正在同步 ${chosen.length} 个包`, async () => {
      setOutcome(null);
      setPreview(null);
      const result = await teamPackageSync.syncBatch(chosen.map((p) => ({ name: p.name, marketId: p.marketId })));
      setOutcome({ kind: "batch", result });
      setSelected([]);
      reload();
      onSynced();
    });
  };
  const showPreview = (p: MarketPackage) =>
    void run(`正在预览“${p.name}”`, async () => {
      setPreview(null);
      setPreview(await teamPackageSync.preview({ packageName: p.name, marketId: p.marketId }));
    });

  return (
    <div className="card">
      <h3>市场中的团队包</h3>
      <div>
        <button type="button" disabled={fetching} onClick={reload}>
          {fetching ? "拉取中…" : "重新拉取"}
        </button>
        <button type="button" disabled={work.busy || selected.length === 0} onClick={syncBatch}>
          同步所选（{selected.length}）
        </button>
      </div>
      {fetching && <Running what="正在克隆市场仓库" />}
      <ErrorText error={loadError} />
      <table className="list" data-testid="market-packages">
        <thead>
          <tr>
            <th />
            <th>名称</th>
            <th>版本</th>
            <th>市场</th>
            <th>本地</th>
            <th />
          </tr>
        </thead>
        <tbody>
          {list.map((p) => (
            <tr key={packageKey(p)}>
              <td>
                <input
                  type="checkbox"
                  aria-label={`选择“${p.name}”`}
                  checked={selected.includes(packageKey(p))}
                  onChange={() => setSelected((s) => (s.includes(packageKey(p)) ? s.filter((x) => x !== packageKey(p)) : [...s, packageKey(p)]))}
                />
              </td>
              <td>
                {p.name}
                <div className="muted">{p.description}</div>
              </td>
              <td>{p.version}</td>
              <td>{p.marketName}</td>
              <td>
                <span className={`tag pkg-status-${p.localStatus}`}>{STATUS_TEXT[p.localStatus] ?? p.localStatus}</span>
                {p.localVersion && <span className="muted"> {p.localVersion}</span>}
              </td>
              <td>
                <button type="button" disabled={work.busy} onClick={() => showPreview(p)}>
                  预览
                </button>
                <button type="button" disabled={work.busy} onClick={() => syncOne(p)}>
                  {p.localStatus === "new" ? "安装" : "同步"}
                </button>
              </td>
            </tr>
          ))}
        </tbody>
      </table>
      {packages && !fetching && list.length === 0 && <p className="muted">已启用的市场没有提供团队包。</p>}
      {work.busy && <Running what={runningWhat} />}
      <ErrorText error={work.error} />
      {preview && <SyncPreviewView preview={preview} />}
      {outcome?.kind === "one" && (
        <div data-testid="sync-result">
          <h4>“{outcome.name}”同步完成</h4>
          <ImportResultView result={outcome.result} />
        </div>
      )}
      {outcome?.kind === "batch" && <BatchOutcome result={outcome.result} />}
    </div>
  );
}

function SyncPreviewView({ preview: p }: { preview: SyncPreview }) {
  return (
    <div className="pkg-sync-preview" data-testid="sync-preview">
      <h4>
        {p.packageName} {p.version} · 冲突 {p.conflictCount} 项
      </h4>
      <p>
        团队：{p.workflow.name} {p.workflow.exists && <span className="tag warn">已存在</span>}
      </p>
      <ul>
        {p.roles.map((r, i) => (
          <li key={i}>
            角色：{r.name} <span className="mono muted">{r.role}</span> {r.exists && <span className="tag warn">已存在</span>}
            {r.assets.length > 0 && <span className="muted">（{r.assets.join("、")}）</span>}
          </li>
        ))}
        {ASSET_KINDS.flatMap((k) =>
          (p.assets[k.key] ?? []).map((a, i) => (
            <li key={`${k.key}${i}`}>
              {k.label}：{a.name} {a.exists && <span className="tag warn">已存在</span>}
            </li>
          )),
        )}
      </ul>
    </div>
  );
}

function BatchOutcome({ result }: { result: BatchSyncResult }) {
  return (
    <div data-testid="batch-sync-result">
      <h4>
        批量同步：成功 {result.successCount} · 失败 {result.failedCount}
      </h4>
      <ul>
        {result.results.map((r, i) => (
          <li key={i}>
            {r.name}：
            {r.error ? (
              <span className="error-inline">{r.error}</span>
            ) : (
              r.data && (
                <span>
                  成功 {r.data.success} · 跳过 {r.data.skipped} · 失败 {r.data.failed}
                </span>
              )
            )}
          </li>
        ))}
      </ul>
    </div>
  );
}

function UpdateCheck({ onChecked }: { onChecked: () => void }) {
  const versions = useLoad((signal) => teamPackageSync.localVersions(signal), []);
  const [check, setCheck] = useState<UpdateCheckResult | null>(null);
  const run = useAction();
  return (
    <div className="card">
      <h3>已安装的团队包</h3>
      <ErrorText error={versions.error} />
      <ul data-testid="local-versions">
        {(versions.data?.data ?? []).map((v) => (
          <li key={v.id}>
            {v.name} <span className="mono">{v.version}</span>
            {v.lastSyncedAt && <span className="muted"> · 同步于 {formatTime(v.lastSyncedAt)}</span>}
          </li>
        ))}
      </ul>
      {versions.data?.total === 0 && <p className="muted">还没有从市场安装的团队包。</p>}
      <button
        type="button"
        disabled={run.busy}
        onClick={() =>
          void run
            .act(async () => {
              setCheck(null);
              setCheck(await teamPackageSync.checkUpdate());
            })
            .then(() => {
              versions.reload();
              onChecked();
            })
        }
      >
        {run.busy ? "检查中…" : "检查更新"}
      </button>
      {run.busy && <Running what="正在刷新市场并比较版本" />}
      <ErrorText error={run.error} />
      {check && (
        <div data-testid="update-check">
          {check.needUpdate.length + check.newPackages.length + check.removed.length === 0 && <p>全部已是最新。</p>}
          {check.needUpdate.length > 0 && (
            <p>
              可更新：
              {check.needUpdate.map((u) => `${u.local.name}（${u.local.version || "?"} → ${u.remote.version}）`).join("、")}
            </p>
          )}
          {check.newPackages.length > 0 && <p>新的团队包：{check.newPackages.map((p) => `${p.name} ${p.version}`).join("、")}</p>}
          {check.removed.length > 0 && <p>市场中已没有：{check.removed.join("、")}</p>}
        </div>
      )}
    </div>
  );
}
