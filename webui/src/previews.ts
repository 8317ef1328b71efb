// Previews: a project folder run by the server as a development server and
// reached through the server's own forwarding path; and the threads that
// chats of the IM bridge made.
import type { Thread } from "./client/threads";

export const STATUS_LABELS: Record<string, string> = {
  starting: "启动中",
  running: "运行中",
  stopped: "已停止",
  error: "出错",
};

// The project folder itself or a folder below it.
export function withinFolder(path: string, folder: string): boolean {
  const f = folder.replace(/\/+$/, "");
  return f !== "" && (path === f || path.startsWith(f + "/"));
}

// A chat's thread belongs to no project: only the IM bridge makes threads
// with the all-zero project id, named after the chat.
export const NO_PROJECT = "00000000-0000-0000-0000-000000000000";
const IM_NAME_PREFIX = "IM Session ";

export const isImThread = (t: Pick<Thread, "projectId">): boolean => t.projectId === NO_PROJECT;

export function imChatId(t: Pick<Thread, "name">): string {
  return t.name.startsWith(IM_NAME_PREFIX) ? t.name.slice(IM_NAME_PREFIX.length) : "";
}
