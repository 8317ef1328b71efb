// The overview's figures and the threads agents are working in now.
import { api } from "../api";

export interface Stats {
  totalProjects: number;
  activeThreads: number;
  workflowTeams: number;
  agentRoles: number;
  totalSkills: number;
  totalCommands: number;
  totalSubagents: number;
  totalRules: number;
  todayAgentInteractions: { agentId: string; agentName: string; count: number }[] | null;
  todayWorkflowUsage: { workflowId: string; workflowName: string; count: number }[] | null;
}

export interface ActiveThread {
  id: string;
  name: string;
  status: string;
  currentAgentNames: string[] | null;
  projectId: string;
  workflowTemplateId: string; // the thread's own team, "" for none
  updatedAt: string;
}

export const dashboard = {
  stats: (signal?: AbortSignal) => api<Stats>("GET", "/dashboard/stats", undefined, signal),
  activeThreads: async (signal?: AbortSignal) => (await api<ActiveThread[] | null>("GET", "/dashboard/active-threads", undefined, signal)) ?? [],
};
