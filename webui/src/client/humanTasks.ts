// Tasks waiting for a person: an agent's question among them.
import { api } from "../api";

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

export const humanTasks = {
  list: async (status: string, signal?: AbortSignal) =>
    (await api<HumanTask[] | null>("GET", `/human-tasks?status=${encodeURIComponent(status)}`, undefined, signal)) ?? [],
  complete: (id: string) => api("PUT", `/human-tasks/${id}/complete`),
  cancel: (id: string) => api("PUT", `/human-tasks/${id}/cancel`),
};
