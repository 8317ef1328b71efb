// Base agents: the coding CLIs the roles run on.
import { api } from "../api";

export interface BaseAgent {
  id: string;
  name: string;
  type: string;
  cliPath: string;
  defaultModel: string;
  apiUrl?: string;
  gitBashPath?: string;
  maxTokens?: number;
  timeoutMinutes?: number;
  tokenSet?: boolean; // a token is stored; its value never leaves the server
  is_default?: boolean;
  cliFound?: boolean; // the server finds the CLI: a path as it stands, a bare name on its PATH
}

export interface BaseAgentType {
  type: string;
  name: string;
  description: string;
}

export interface BaseAgentInput {
  name: string;
  type: string;
  cliPath: string;
  apiToken: string;
  apiUrl: string;
  defaultModel: string;
}

// The update route changes only what the body gives: an empty name, type or
// CLI path and a zero number keep the stored value, an absent token keeps the
// token and an empty one clears it.
export interface BaseAgentUpdate {
  name: string;
  type: string;
  cliPath: string;
  apiUrl: string;
  apiToken?: string;
  defaultModel: string;
  gitBashPath: string;
  maxTokens: number;
  timeoutMinutes: number;
}

export const baseAgents = {
  list: (signal?: AbortSignal) => api<BaseAgent[]>("GET", "/base-agents", undefined, signal),
  types: (signal?: AbortSignal) => api<BaseAgentType[]>("GET", "/base-agents/types", undefined, signal),
  create: (body: BaseAgentInput) => api<BaseAgent>("POST", "/base-agents", body),
  update: (id: string, body: BaseAgentUpdate) => api<BaseAgent>("PUT", `/base-agents/${id}`, body),
  remove: (id: string) => api("DELETE", `/base-agents/${id}`),
  test: (id: string) => api<{ success: boolean; message: string }>("POST", `/base-agents/${id}/test`),
  setDefault: (id: string) => api("PUT", `/base-agents/${id}/default`),
};
