// The configuration folders the coding CLIs read, generated from what a
// role binds, and copied into a project.
import { api } from "../api";
import type { BatchGenerateResult, ConfigPreview, ConfigSyncResult, GeneratedConfig } from "../packages";

export const configGen = {
  generate: (roleId: string, baseAgentType: string, cleanExisting: boolean) =>
    api<GeneratedConfig>("POST", `/agents/${roleId}/config/generate`, { baseAgentType, cleanExisting }),
  preview: (roleId: string) => api<ConfigPreview>("GET", `/agents/${roleId}/config/preview`),
  generateBatch: (agentIds: string[], cliType: string) => api<BatchGenerateResult>("POST", "/agents/batch-generate-config", { agentIds, cliType }),
  syncProject: (projectId: string, baseAgentType: string, cleanExisting: boolean) =>
    api<ConfigSyncResult>("POST", `/projects/${projectId}/config/sync`, { baseAgentType, cleanExisting }),
};
