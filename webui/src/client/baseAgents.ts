// Base agents: the coding CLIs the roles run on.
import { api } from "../api";

export interface BaseAgent {
  id: string;
  name: string;
  type: string;
  cliPath: string;
  defaultModel: string;
  apiUrl?: string;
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

export const baseAgents = {
  list: (signal?: AbortSignal) => api<BaseAgent[]>("GET", "/base-agents", undefined, signal),
  types: (signal?: AbortSignal) => api<BaseAgentType[]>("GET", "/base-agents/types", undefined, signal),
  create: (body: BaseAgentInput) => api<BaseAgent>("POST", "/base-agents", body),
  remove: (id: string) => api("DELETE", `/base-agents/${id}`),
  test: (id: string) => api<{ success: boolean; message: string }>("POST", `/base-agents/${id}/test`),
  setDefault: (id: string) => api("PUT", `/base-agents/${id}/default`),
};
