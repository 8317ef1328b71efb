// Skill registries: remote sources the catalogue takes skills from. Adding
// one, syncing one or all, and the counts each sync brought.
import { useState } from "react";
import { registries, type RegistryInput, type SyncResult } from "../client/catalogue";
import { stateLabel, syncLabel } from "../catalogue";
import { ErrorText, formatTime, useAction, useLoad } from "../ui";
import { DeleteButton } from "../components/CatalogueParts";
import { FieldsForm } from "../components/FieldsForm";

const TYPES: [string, string][] = [
  ["github", "GitHub 仓库"],
  ["api", "HTTP API"],
  ["gitlab", "GitLab"],
];
const typeLabel = (t: string) => TYPES.find(([k]) => k === t)?.[1] ?? t;

function SyncCounts({ r }: { r: SyncResult }) {
  return (
    <span data-testid="sync-result">
      {r.registryName}：新增 {r.skillsAdded}，更新 {r.skillsUpdated}，移除 {r.skillsRemoved}
      {r.error && <span className="error-inline"> · {r.error}</span>}
    </span>
  );
}

export function RegistriesTab() {
  const list = useLoad((signal) => registries.list(signal), []);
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
                {r.status !== "active" && <span className="tag">{stateLabel(r.status)}</span>}
              </td>
              <td>{typeLabel(r.type)}</td>
              <td className="mono">{r.url}</td>
              <td>
                <span className={`status status-${r.syncStatus}`}>{syncLabel(r.syncStatus)}</span>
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
                        const res = await registries.sync(r.id);
                        setResults((m) => ({ ...m, [r.id]: res }));
                      })
                      .then(() => list.reload());
                  }}
                >
                  {sync.busy && syncing === r.id ? "同步中…" : "同步"}
                </button>
                <DeleteButton question={`删除技能注册表“${r.displayName || r.name}”？`} action={row} remove={() => registries.remove(r.id)} onDone={list.reload} />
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
                setAllResults(await registries.syncAll());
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
  return (
    <FieldsForm
      title="添加技能注册表"
      className="form"
      initial={EMPTY}
      fields={[
        { kind: "text", key: "name", label: "注册表标识" },
        { kind: "text", key: "displayName", label: "显示名称" },
        { kind: "choice", key: "type", label: "注册表类型", options: TYPES },
        { kind: "text", key: "url", label: "注册表地址", placeholder: "https://github.com/owner/skills" },
        { kind: "secret", key: "token" },
        { kind: "number", key: "syncInterval", label: "同步间隔（秒）", min: 0 },
      ]}
      submit={({ token, syncInterval, ...rest }) => {
        const body: RegistryInput = { ...rest };
        if (token) body.authConfig = { token };
        if (syncInterval) body.syncInterval = Number(syncInterval);
        return registries.create(body);
      }}
      onDone={onDone}
      button="添加注册表"
      busyButton="添加中…"
    />
  );
}
