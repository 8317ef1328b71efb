// The configuration folders the coding CLIs read, generated from what a
// role binds, and copied into a project.
import { api } from "../api";

export interface GeneratedConfig {
  agentId: string;
  configPath: string;
  skillsCount: number;
  subagentsCount: number;
  commandsCount: number;
  rulesCount: number;
  settingsCount: number;
  generatedAt: string;
}

export interface BatchGenerateResult {
  total: number;
  success: number;
  failed: number;
  results: {
    agentId: string;
    agentName: string;
    status: string;
    skillsCount: number;
    commandsCount: number;
    subagentsCount: number;
    rulesCount: number;
    settingsCount: number;
    error?: string;
  }[];
}

export interface ConfigPreview {
  agentId: string;
  agentName: string;
  skills: ConfigPreviewItem[];
  commands: ConfigPreviewItem[];
  subagents: ConfigPreviewItem[];
  rules: ConfigPreviewItem[];
  settings: ConfigPreviewItem[];
}

export interface ConfigPreviewItem {
  id: string;
  name: string;
  description: string;
}

export interface ConfigSyncResult {
  message: string;
  projectId: string;
  targetDir: string;
  skillsCount: number;
  agentRoles: string[];
  details: { SkillID: string; SkillName: string; FilePath: string; Error: unknown }[];
}

export const configGen = {
  generate: (roleId: string, baseAgentType: string, cleanExisting: boolean) =>
    api<GeneratedConfig>("POST", `/agents/${roleId}/config/generate`, { baseAgentType, cleanExisting }),
  preview: (roleId: string) => api<ConfigPreview>("GET", `/agents/${roleId}/config/preview`),
  generateBatch: (agentIds: string[], cliType: string) => api<BatchGenerateResult>("POST", "/agents/batch-generate-config", { agentIds, cliType }),
  syncProject: (projectId: string, baseAgentType: string, cleanExisting: boolean) =>
    api<ConfigSyncResult>("POST", `/projects/${projectId}/config/sync`, { baseAgentType, cleanExisting }),
};
