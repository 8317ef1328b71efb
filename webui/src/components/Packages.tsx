// What more than one page shows of packages: a team's export button and the
// outcome of an import.
import { useState } from "react";
import { packages, type ImportResult } from "../client/packages";
import type { Team } from "../client/teams";
import { ASSET_KINDS } from "../packages";
import { ErrorText, useAction } from "../ui";

// The download of one team's package, for the teams list.
export function ExportTeamButton({ team }: { team: Team }) {
  const run = useAction();
  const [saved, setSaved] = useState("");
  return (
    <>
      <button
        type="button"
        disabled={run.busy}
        onClick={() => {
          setSaved("");
          void run.act(async () => setSaved(await packages.exportTeam(team)));
        }}
      >
        {run.busy ? "导出中…" : "导出"}
      </button>
      {saved && <span className="hint">已下载 {saved}</span>}
      <ErrorText error={run.error} />
    </>
  );
}

const TYPE_LABELS: Record<string, string> = {
  workflow: "团队",
  role: "角色",
  ...Object.fromEntries(ASSET_KINDS.map((k) => [k.word, k.label])),
};
const STATUS_LABELS: Record<string, string> = { success: "成功", skipped: "跳过", failed: "失败" };

// The counts and one line per item of an import.
export function ImportResultView({ result }: { result: ImportResult }) {
  return (
    <>
      <p className="pkg-counts" data-testid="import-counts">
        成功 {result.success} · 跳过 {result.skipped} · 失败 {result.failed}
      </p>
      <table className="list">
        <tbody>
          {result.details.map((d, i) => (
            <tr key={i} className={`pkg-${d.status}`}>
              <td>{TYPE_LABELS[d.assetType] ?? d.assetType}</td>
              <td>{d.name}</td>
              <td>
                <span className={`status status-${d.status}`}>{STATUS_LABELS[d.status] ?? d.status}</span>
              </td>
              <td className="muted">{d.message}</td>
            </tr>
          ))}
        </tbody>
      </table>
    </>
  );
}
