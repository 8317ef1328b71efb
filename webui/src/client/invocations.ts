// Agent runs: a thread's list, and stopping one.
import { api } from "../api";
import type { Invocation } from "../invocations";

export const invocations = {
  ofThread: async (threadId: string, signal?: AbortSignal) =>
    (await api<Invocation[] | null>("GET", `/threads/${threadId}/invocations`, undefined, signal)) ?? [],
  cancel: (id: string) => api("POST", `/invocations/${id}/cancel`),
};
