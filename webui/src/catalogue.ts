// The asset catalogue's labels: agent and source types, and tag lists as
// people type them. The records live with their client (client/catalogue).

export const AGENT_TYPES: [string, string][] = [
  ["claude_code", "Claude Code"],
  ["open_code", "OpenCode"],
];

export const SOURCE_TYPES: [string, string][] = [
  ["personal", "个人"],
  ["platform", "平台"],
  ["federated", "联邦"],
];

// A catalogue source's state (knowledge bases, skill registries) and a
// registry's last sync, as the server words them.
export const SOURCE_STATES: [string, string][] = [
  ["active", "启用"],
  ["inactive", "停用"],
];
export const SYNC_STATES: [string, string][] = [
  ["pending", "尚未同步"],
  ["success", "同步成功"],
  ["failed", "同步失败"],
];

export const agentLabel = (t: string) => AGENT_TYPES.find(([k]) => k === t)?.[1] ?? t;
export const sourceLabel = (t: string) => SOURCE_TYPES.find(([k]) => k === t)?.[1] ?? t;
export const stateLabel = (t: string) => SOURCE_STATES.find(([k]) => k === t)?.[1] ?? t;
export const syncLabel = (t: string) => SYNC_STATES.find(([k]) => k === t)?.[1] ?? t;

// "a, b，c" -> ["a", "b", "c"]
export const splitTags = (text: string): string[] =>
  text
    .split(/[,，]/)
    .map((t) => t.trim())
    .filter(Boolean);
