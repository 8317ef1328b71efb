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

function requestHeaders(body?: unknown): Record<string, string> {
  const headers: Record<string, string> = {};
  if (body !== undefined && !(body instanceof FormData)) headers["Content-Type"] = "application/json";
  const user = userName();
  if (user) headers["X-User-ID"] = headerBytes(user);
  return headers;
}

// A FormData body goes as a multipart form (the browser sets its boundary);
// anything else as JSON.
// An aborted request rejects with the AbortError itself, which callers that
// abort ignore.
async function send(method: string, path: string, body?: unknown, signal?: AbortSignal): Promise<{ res: Response; text: string }> {
  const init: RequestInit = { method, headers: requestHeaders(body), signal };
  if (body !== undefined) init.body = body instanceof FormData ? body : JSON.stringify(body);
  let res: Response;
  try {
    res = await fetch(`/api/v1${path}`, init);
  } catch (e) {
    if (signal?.aborted) throw e;
    throw new ApiError(0, "无法连接服务器");
  }
  return { res, text: await res.text() };
}

// The server says why in `error`, or in `message` on the routes that answer
// {success, message}.
function refusal(status: number, data: unknown): ApiError {
  const field = (k: string) => {
    const v = data && typeof data === "object" ? (data as Record<string, unknown>)[k] : undefined;
    return typeof v === "string" && v ? v : "";
  };
  const msg = field("error") || field("message") || (typeof data === "string" && data ? data : `请求失败（${status}）`);
  return new ApiError(status, msg);
}

function parsed(text: string): { data: unknown; json: boolean } {
  if (!text) return { data: null, json: true };
  try {
    return { data: JSON.parse(text), json: true };
  } catch {
    return { data: text, json: false };
  }
}

export async function api<T = unknown>(method: string, path: string, body?: unknown, signal?: AbortSignal): Promise<T> {
  const { res, text } = await send(method, path, body, signal);
  const { data, json } = parsed(text);
  if (!res.ok) throw refusal(res.status, data);
  if (!json) throw new ApiError(res.status, "服务器的回答不是 JSON");
  return data as T;
}

// A GET whose answer is a file's text, not JSON.
export async function apiText(path: string, signal?: AbortSignal): Promise<string> {
  const { res, text } = await send("GET", path, undefined, signal);
  if (!res.ok) throw refusal(res.status, parsed(text).data);
  return text;
}

export const errorText = (e: unknown): string => (e instanceof Error ? e.message : String(e));
