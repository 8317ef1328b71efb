// Previews the server runs: starting, watching and stopping one, and whether
// Docker is there to run one in a container.
import { ApiError, api } from "../api";

export interface Preview {
  id: string;
  threadId: string;
  projectPath: string;
  mode?: string;
  port: number;
  url: string; // the server's forwarding path, opened in the browser
  localUrl: string; // the preview's own address on the server's machine
  status: string;
  startedAt?: string;
  containerId?: string;
}

export interface PreviewRequest {
  projectPath: string;
  mode: string;
  threadId?: string;
}

export const previews = {
  list: (signal?: AbortSignal) => api<Preview[]>("GET", "/sandbox", undefined, signal),
  get: (id: string, signal?: AbortSignal) => api<Preview>("GET", `/sandbox/${id}`, undefined, signal),
  stop: (id: string) => api("POST", `/sandbox/${id}/stop`),
  dockerAvailable: async (signal?: AbortSignal) => (await api<{ available: boolean }>("GET", "/sandbox/docker/status", undefined, signal)).available,
  logs: async (id: string) => (await api<{ logs: string }>("GET", `/sandbox/${id}/logs`)).logs,
  // The server answers only once the preview is reachable or has failed to
  // start, which takes seconds.
  start: ({ projectPath, mode, threadId }: PreviewRequest) =>
    api<Preview>("POST", "/sandbox/run", threadId ? { projectPath, mode, threadId } : { projectPath, mode }),
  // A preview the server no longer holds has ended: stopped, or its process
  // exited on its own.
  refresh: async (p: Preview): Promise<Preview> => {
    try {
      return await previews.get(p.id);
    } catch (e) {
      if (e instanceof ApiError && e.status === 404) return { ...p, status: "stopped" };
      throw e;
    }
  },
};
