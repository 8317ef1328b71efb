// Agent roles, and the answer to a question a running agent waits on.
import { api } from "../api";

export interface AgentRole {
  id: string;
  name: string;
  role: string;
  baseAgentId: string;
  description: string;
  systemPrompt: string;
  isDefault: boolean;
  isSystem: boolean;
  mentionPatterns: string[] | null;
}

export interface RoleInput {
  name: string;
  role: string;
  description: string;
  systemPrompt: string;
  baseAgentId?: string;
  mentionPatterns: string[];
}

// What deciding where a typed message goes reads of the roles: no prompts.
export interface Addressing {
  roles: { id: string; name: string; isDefault: boolean; mentionPatterns: string[] | null }[];
  removed: { id: string; name: string; mentionPatterns: string[] | null }[];
}

export const agents = {
  list: (signal?: AbortSignal) => api<AgentRole[]>("GET", "/agents", undefined, signal),
  addressing: (signal?: AbortSignal) => api<Addressing>("GET", "/agents/addressing", undefined, signal),
  // The revision of what `addressing` answers: it changes with every change
  // of a role, a team, or the team of a project or a thread.
  addressingRevision: (signal?: AbortSignal) => api<{ revision: string }>("GET", "/agents/addressing/revision", undefined, signal),
  create: (body: RoleInput) => api<AgentRole>("POST", "/agents", body),
  update: (id: string, body: RoleInput) => api<AgentRole>("PUT", `/agents/${id}`, body),
  remove: (id: string) => api("DELETE", `/agents/${id}`),
  moveToBase: (agentIds: string[], baseAgentId: string) =>
    api<{ failed?: number }>("POST", "/agents/batch-update-base-agent", { agentIds, baseAgentId }),
  // A question is named by the run that asked and its tool call id, unique
  // only inside that run.
  answerQuestion: (threadId: string, invocationId: string, toolCallId: string, answer: string) =>
    api("POST", `/agents/question/${threadId}/answer`, { toolCallId, answer, ...(invocationId && { invocationId }) }),
};
