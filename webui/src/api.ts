// The JSON API under /api/v1. A refused or failed request throws ApiError
// holding the server's own `error` text, for the page to show where the
// request was made.

export class ApiError extends Error {
  constructor(
    readonly status: number,
    message: string,
  ) {
    super(message);
  }
}

const USER_KEY = "orbana.userName";

export function userName(): string {
  return localStorage.getItem(USER_KEY) ?? "";
}

export function setUserName(name: string): void {
  localStorage.setItem(USER_KEY, name);
}

// A header value reaches the server as the bytes of its characters, and
// fetch refuses characters above U+00FF: a name is sent as its UTF-8 bytes,
// one character each, so the server reads the UTF-8 text.
function headerBytes(text: string): string {
  let out = "";
  for (const b of new TextEncoder().encode(text)) out += String.fromCharCode(b);
  return out;
}

export async function api<T = unknown>(method: string, path: string, body?: unknown): Promise<T> {
  const headers: Record<string, string> = {};
  if (body !== undefined) headers["Content-Type"] = "application/json";
  const user = userName();
  if (user) headers["X-User-ID"] = headerBytes(user);
  let res: Response;
  try {
    res = await fetch(`/api/v1${path}`, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) });
  } catch {
    throw new ApiError(0, "无法连接服务器");
  }
  const text = await res.text();
  let data: unknown = null;
  let json = true;
  if (text) {
    try {
      data = JSON.parse(text);
    } catch {
      data = text;
      json = false;
    }
  }
  if (res.ok && !json) throw new ApiError(res.status, "服务器的回答不是 JSON");
  if (!res.ok) {
    const msg =
      data && typeof data === "object" && typeof (data as { error?: unknown }).error === "string"
        ? (data as { error: string }).error
        : typeof data === "string" && data
          ? data
          : `请求失败（${res.status}）`;
    throw new ApiError(res.status, msg);
  }
  return data as T;
}

export const errorText = (e: unknown): string => (e instanceof Error ? e.message : String(e));

export interface Project {
  id: string;
  name: string;
  description?: string;
  localPath: string;
  workflowTemplateId?: string;
  status: string;
  createdAt: string;
}

export interface Thread {
  id: string;
  projectId: string;
  name: string;
  status: string;
  workflowTemplateId?: string;
  createdAt: string;
}

export interface AgentRole {
  id: string;
  name: string;
  role: string;
  baseAgentId: string;
  description: string;
  systemPrompt: string;
  isDefault: boolean;
  isSystem: boolean;
}

export interface BaseAgent {
  id: string;
  name: string;
  type: string;
  cliPath: string;
  defaultModel: string;
  apiUrl?: string;
  is_default?: boolean;
}

export interface Team {
  id: string;
  name: string;
  description: string;
  agentIds: string[] | null;
  isDefault: boolean;
  isSystem: boolean;
}

export interface HumanTask {
  id: string;
  threadId: string;
  agentName: string;
  waitReason: string;
  projectName: string;
  threadName: string;
  status: string;
  createdAt: string;
}
