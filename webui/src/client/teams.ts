// Teams: the roles that answer a project's or a thread's messages.
import { api } from "../api";

export interface Team {
  id: string;
  name: string;
  description: string;
  agentIds: string[] | null;
  // Who hands work to whom; a role no transition leads to is an entry.
  transitions?: { fromAgentId: string; toAgentId: string }[] | null;
  isDefault: boolean;
  isSystem: boolean;
}

export interface TeamInput {
  name: string;
  description: string;
  agentIds: string[];
}

export const teams = {
  list: (signal?: AbortSignal) => api<Team[]>("GET", "/workflows", undefined, signal),
  create: (body: TeamInput) => api<Team>("POST", "/workflows", body),
  remove: (id: string) => api("DELETE", `/workflows/${id}`),
};
