// Threads: a project's conversations.
import { api } from "../api";

export interface Thread {
  id: string;
  projectId: string;
  name: string;
  status: string;
  workflowTemplateId?: string;
  createdAt: string;
}

export const threads = {
  get: (id: string, signal?: AbortSignal) => api<Thread>("GET", `/threads/${id}`, undefined, signal),
  ofProject: (projectId: string, signal?: AbortSignal) => api<Thread[]>("GET", `/threads/project/${projectId}`, undefined, signal),
  create: (projectId: string, body: { name: string; workflowTemplateId?: string }) => api<Thread>("POST", `/threads/project/${projectId}`, body),
  setTeam: (id: string, workflowTemplateId: string) => api("PUT", `/threads/${id}`, workflowTemplateId ? { workflowTemplateId } : {}),
  remove: (id: string) => api("DELETE", `/threads/${id}`),
};
