// Agent runs: a thread's list, a run's stored blocks, and stopping one.
import { api } from "../api";
import type { Invocation } from "../invocations";
import { readNext, readRunBlocks } from "../wire";

export const invocations = {
  ofThread: async (threadId: string, signal?: AbortSignal) =>
    (await api<Invocation[] | null>("GET", `/threads/${threadId}/invocations`, undefined, signal)) ?? [],
  // The newest blocks a run streamed, as stored: what a run that kept no
  // reply (cancelled, or cut off before it wrote any text) showed.
  blocks: async (id: string, signal?: AbortSignal) => readRunBlocks(await api("GET", `/invocations/${id}/blocks`, undefined, signal)),
  // The waiting message the thread turns to now, if one waits.
  cancel: async (id: string) => readNext(await api("POST", `/invocations/${id}/cancel`)),
};
