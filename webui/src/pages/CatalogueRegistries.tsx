// Skill registries: remote sources the catalogue takes skills from. Adding
// one, syncing one or all, and the counts each sync brought.
import { useState } from "react";
import { api } from "../api";
import type { Page, SkillRegistry, SyncResult } from "../catalogue";
import { ErrorText, formatTime, useAction, useLoad } from "../ui";
import { Choice, DeleteButton, SecretInput } from "./CatalogueParts";

const TYPES: [string, string][] = [
  ["github", "GitHub 仓库"],
  ["api", "HTTP API"],
  ["gitlab", "GitLab"],
];

function SyncCounts({ r }: { r: SyncResult }) {
  return (
    <span data-testid="sync-result">
      {r.registryName}：新增 {r.skillsAdded}，更新 {r.skillsUpdated}，移除 {r.skillsRemoved}
      {r.error && <span className="error-inline"> · {r.error}</span>}
    </span>
  );
}

export function RegistriesTab() {
  const list = useLoad(() => api<Page<SkillRegistry>>("GET", "/registries?size=100"), []);
  const [results, setResults] = useState<Record<string, SyncResult>>({});
  const [syncing, setSyncing] = useState("");
  const sync = useAction();
  const syncAll = useAction();
  const [allResults, setAllResults] = useState<SyncResult[] | null>(null);
  const row = useAction();
  const busy = sync.busy || syncAll.busy;

  return (
    <>
      <ErrorText error={list.error} />
      <table className="list">
        <thead>
          <tr>
            <th>名称</th>
            <th>类型</th>
            <th>地址</th>
            <th>同步状态</th>
            <th>技能数</th>
            <th />
          </tr>
        </thead>
        <tbody>
          {(list.data?.data ?? []).map((r) => (
            <tr key={r.id}>
              <td>
                {r.displayName || r.name}
                {r.status !== "active" && <span className="tag">{r.status}</span>}
              </td>
              <td>{r.type}</td>
              <td className="mono">{r.url}</td>
              <td>
                <span className={`status status-${r.syncStatus}`}>{r.syncStatus}</span>
                {r.lastSyncAt && <div className="muted">{formatTime(r.lastSyncAt)}</div>}
                {results[r.id] && (
                  <div>
                    <SyncCounts r={results[r.id]} />
                  </div>
                )}
              </td>
              <td>{r.skillCount}</td>
              <td>
                <button
                  type="button"
                  disabled={busy}
                  onClick={() => {
                    setSyncing(r.id);
                    void sync
                      .act(async () => {
                        const res = await api<SyncResult>("POST", `/registries/${r.id}/sync`);
                        setResults((m) => ({ ...m, [r.id]: res }));
                      })
                      .then(() => list.reload());
                  }}
                >
                  {sync.busy && syncing === r.id ? "同步中…" : "同步"}
                </button>
                <DeleteButton question={`删除技能注册表“${r.displayName || r.name}”？`} action={row} remove={() => api("DELETE", `/registries/${r.id}`)} onDone={list.reload} />
              </td>
            </tr>
          ))}
          {list.data?.data.length === 0 && (
            <tr>
              <td colSpan={6} className="muted">
                没有技能注册表
              </td>
            </tr>
          )}
        </tbody>
      </table>
      <ErrorText error={sync.error ?? row.error} />
      <p>
        <button
          type="button"
          disabled={busy}
          onClick={() =>
            void syncAll
              .act(async () => {
                setAllResults(null);
                setAllResults((await api<{ results: SyncResult[] }>("POST", "/registries/sync")).results ?? []);
              })
              .then(() => list.reload())
          }
        >
          {syncAll.busy ? "全部同步中…" : "全部同步"}
        </button>
      </p>
      <ErrorText error={syncAll.error} />
      {allResults && (
        <ul className="files">
          {allResults.map((r) => (
            <li key={r.registryId}>
              <SyncCounts r={r} />
            </li>
          ))}
          {allResults.length === 0 && <li className="muted">没有启用的注册表</li>}
        </ul>
      )}
      <CreateRegistry onDone={list.reload} />
    </>
  );
}

const EMPTY = { name: "", displayName: "", type: "github", url: "", token: "", syncInterval: "" };

function CreateRegistry({ onDone }: { onDone: () => void }) {
  const [form, setForm] = useState(EMPTY);
  const create = useAction();
  const set = (k: keyof typeof EMPTY) => (e: { target: { value: string } }) => setForm({ ...form, [k]: e.target.value });
  return (
    <div className="card">
      <h3>添加技能注册表</h3>
      <form
        className="form"
        onSubmit={(e) => {
          e.preventDefault();
          const { token, syncInterval, ...rest } = form;
          const body: Record<string, unknown> = { ...rest };
          if (token) body.authConfig = { token };
          if (syncInterval) body.syncInterval = Number(syncInterval);
          void create.act(() => api("POST", "/registries", body)).then((ok) => {
            if (!ok) return;
            setForm(EMPTY);
            onDone();
          });
        }}
      >
        <label>
          注册表标识
          <input value={form.name} onChange={set("name")} />
        </label>
        <label>
          显示名称
          <input value={form.displayName} onChange={set("displayName")} />
        </label>
        <Choice label="注册表类型" value={form.type} onChange={(type) => setForm({ ...form, type })} options={TYPES} />
        <label>
          注册表地址
          <input value={form.url} onChange={set("url")} placeholder="https://github.com/owner/skills" />
        </label>
        <SecretInput value={form.token} onChange={(token) => setForm({ ...form, token })} />
        <label>
          同步间隔（秒）
          <input type="number" min={0} value={form.syncInterval} onChange={set("syncInterval")} />
        </label>
        <button type="submit" disabled={create.busy}>
          {create.busy ? "添加中…" : "添加注册表"}
        </button>
        <ErrorText error={create.error} />
      </form>
    </div>
  );
}
