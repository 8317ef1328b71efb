export type RowStatus = "pending" | "running" | "success" | "failed";
export type UninstallKey = "stop" | "files" | "registry" | "shortcut";

export interface UninstallRow {
  key: UninstallKey;
  status: RowStatus;
  message: string;
}

const TEXTS: Record<UninstallKey, [string, string, string]> = {
  stop: ["停止服务", "正在停止服务...", "服务已停止"],
  files: ["删除程序文件", "正在删除程序文件...", "程序文件已删除"],
  registry: ["清理注册表", "正在清理注册表...", "注册表已清理"],
  shortcut: ["删除快捷方式", "正在删除快捷方式...", "快捷方式已删除"],
};

export function initialRows(): UninstallRow[] {
  return (Object.keys(TEXTS) as UninstallKey[]).map((key) => ({ key, status: "pending", message: TEXTS[key][0] }));
}

/** Moves one row to "running" or "success" with that state's text. */
export function setRow(rows: UninstallRow[], key: UninstallKey, status: "running" | "success"): UninstallRow[] {
  const text = TEXTS[key][status === "running" ? 1 : 2];
  return rows.map((r) => (r.key === key ? { ...r, status, message: text } : r));
}

/** Marks every running row failed; each keeps the text it had. */
export function failRunning(rows: UninstallRow[]): UninstallRow[] {
  return rows.map((r) => (r.status === "running" ? { ...r, status: "failed" } : r));
}

export function uninstallPercent(rows: UninstallRow[]): number {
  return Math.round((rows.filter((r) => r.status === "success").length * 100) / rows.length);
}
