// Team and asset packages, markets and configuration generation: the
// records the server answers with, and the two transfers api() does not
// cover (a zip upload as a form, a zip download).
import { ApiError } from "./api";

export type AssetKey = "skills" | "commands" | "subagents" | "rules" | "settings";
export type AssetWord = "skill" | "command" | "subagent" | "rule" | "settings";

// The kinds in the order the server lists them, with their words and labels.
export const ASSET_KINDS: { key: AssetKey; word: AssetWord; label: string }[] = [
  { key: "skills", word: "skill", label: "技能" },
  { key: "commands", word: "command", label: "命令" },
  { key: "subagents", word: "subagent", label: "子代理" },
  { key: "rules", word: "rule", label: "规约" },
  { key: "settings", word: "settings", label: "配置包" },
];

export interface PreviewItem {
  name: string;
  exists: boolean;
}

export interface TeamPackagePreview {
  workflow: PreviewItem;
  roles: (PreviewItem & { localId?: string })[];
  assets: Record<AssetKey, PreviewItem[]>;
}

export interface AssetPackagePreview {
  assets: Record<AssetKey, PreviewItem[]>;
}

export interface AssetAction {
  assetType: AssetWord;
  name: string;
  action: string;
}

export interface TeamPackageImportConfirm {
  mode: string;
  workflowAction: string;
  roleActions: { name: string; action: string }[];
  assetActions: AssetAction[];
}

export interface ImportDetail {
  assetType: string;
  name: string;
  id?: string;
  status: string;
  message?: string;
}

export interface ImportResult {
  success: number;
  skipped: number;
  failed: number;
  details: ImportDetail[];
}

export interface Market {
  id: string;
  name: string;
  url: string;
  branch: string;
  enabled: boolean;
  autoUpdate: boolean;
  checkInterval: string;
  lastSyncedAt: string | null;
  lastError: string;
  createdAt: string;
}

export interface MarketPackage {
  name: string;
  version: string;
  description: string;
  marketId: string;
  marketName: string;
  repository: string;
  source: string;
  localVersion: string;
  localStatus: "new" | "update" | "latest" | string;
  lastImportedAt?: string;
}

export interface RemotePackage {
  name: string;
  version: string;
  description: string;
}

export interface TeamPackageVersion {
  id: string;
  workflowId: string;
  name: string;
  version: string;
  description: string;
  lastSyncedAt?: string;
}

export interface UpdateCheckResult {
  needUpdate: { local: TeamPackageVersion; remote: RemotePackage }[];
  newPackages: RemotePackage[];
  removed: string[];
}

export interface SyncPreview {
  packageName: string;
  version: string;
  description: string;
  workflow: { name: string; description: string; exists: boolean };
  roles: { name: string; role: string; description: string; assets: string[]; exists: boolean }[];
  assets: Record<AssetKey, { name: string; description: string; exists: boolean }[]>;
  conflictCount: number;
}

export interface BatchSyncResult {
  results: { name: string; data: ImportResult | null; error: string | null }[];
  successCount: number;
  failedCount: number;
}

// The agent CLI types a configuration is generated for, the default first.
export const CLI_TYPES: [string, string][] = [
  ["claude_code", "Claude Code"],
  ["open_code", "OpenCode"],
  ["open_code_acp", "OpenCode (ACP)"],
];

export interface GeneratedConfig {
  agentId: string;
  configPath: string;
  skillsCount: number;
  subagentsCount: number;
  commandsCount: number;
  rulesCount: number;
  settingsCount: number;
  generatedAt: string;
}

export interface BatchGenerateResult {
  total: number;
  success: number;
  failed: number;
  results: {
    agentId: string;
    agentName: string;
    status: string;
    skillsCount: number;
    commandsCount: number;
    subagentsCount: number;
    rulesCount: number;
    settingsCount: number;
    error?: string;
  }[];
}

export interface ConfigPreview {
  agentId: string;
  agentName: string;
  skills: ConfigPreviewItem[];
  commands: ConfigPreviewItem[];
  subagents: ConfigPreviewItem[];
  rules: ConfigPreviewItem[];
  settings: ConfigPreviewItem[];
}
export interface ConfigPreviewItem {
  id: string;
  name: string;
  description: string;
}

export interface ConfigSyncResult {
  message: string;
  projectId: string;
  targetDir: string;
  skillsCount: number;
  agentRoles: string[];
  details: { SkillID: string; SkillName: string; FilePath: string; Error: unknown }[];
}

// The server's `error` text of a refused request, or a plain status line.
async function failure(res: Response): Promise<ApiError> {
  const text = await res.text();
  try {
    const data = JSON.parse(text) as { error?: unknown };
    if (typeof data.error === "string") return new ApiError(res.status, data.error);
  } catch {
    // not JSON: the text itself, when there is one
  }
  return new ApiError(res.status, text || `请求失败（${res.status}）`);
}

async function send(path: string, init: RequestInit): Promise<Response> {
  let res: Response;
  try {
    res = await fetch(`/api/v1${path}`, init);
  } catch {
    throw new ApiError(0, "无法连接服务器");
  }
  if (!res.ok) throw await failure(res);
  return res;
}

// Posts the zip as the form field "file", with the choices as "confirm".
export async function uploadPackage<T>(path: string, file: File, confirm?: unknown): Promise<T> {
  const form = new FormData();
  form.append("file", file, file.name);
  if (confirm !== undefined) form.append("confirm", JSON.stringify(confirm));
  const res = await send(path, { method: "POST", body: form });
  try {
    return (await res.json()) as T;
  } catch {
    throw new ApiError(res.status, "服务器的回答不是 JSON");
  }
}

// Header values arrive as one character per byte; the server writes UTF-8.
function headerText(raw: string): string {
  const bytes = Uint8Array.from(raw, (c) => c.charCodeAt(0) & 0xff);
  return new TextDecoder().decode(bytes);
}

// The file name of a Content-Disposition value, quoted (with backslash
// escapes) or bare.
export function attachmentName(disposition: string | null, fallback: string): string {
  if (!disposition) return fallback;
  const value = headerText(disposition);
  const quoted = /filename="((?:[^"\\]|\\.)*)"/.exec(value);
  if (quoted) return quoted[1].replace(/\\(.)/g, "$1") || fallback;
  const bare = /filename=([^;]+)/.exec(value);
  return bare ? bare[1].trim() || fallback : fallback;
}

// Posts the JSON body and saves the zip the server answers with under the
// name it gives.
export async function downloadZip(path: string, body: unknown, fallback: string): Promise<string> {
  const res = await send(path, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body) });
  const name = attachmentName(res.headers.get("Content-Disposition"), fallback);
  const url = URL.createObjectURL(await res.blob());
  try {
    const a = document.createElement("a");
    a.href = url;
    a.download = name;
    document.body.appendChild(a);
    a.click();
    a.remove();
  } finally {
    setTimeout(() => URL.revokeObjectURL(url), 10_000);
  }
  return name;
}
