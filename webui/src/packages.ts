// Team and asset packages, markets and configuration generation: the asset
// kinds and CLI types they name, and the two transfers api() does not cover
// (a zip upload as a form, a zip download). The records live with their
// clients (client/packages, client/markets, client/configGen).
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

// The agent CLI types a configuration is generated for, the default first.
export const CLI_TYPES: [string, string][] = [
  ["claude_code", "Claude Code"],
  ["open_code", "OpenCode"],
  ["open_code_acp", "OpenCode (ACP)"],
];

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
