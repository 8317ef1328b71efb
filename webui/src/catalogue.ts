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

export const agentLabel = (t: string) => AGENT_TYPES.find(([k]) => k === t)?.[1] ?? t;
export const sourceLabel = (t: string) => SOURCE_TYPES.find(([k]) => k === t)?.[1] ?? t;

// "a, b，c" -> ["a", "b", "c"]
export const splitTags = (text: string): string[] =>
  text
    .split(/[,，]/)
    .map((t) => t.trim())
    .filter(Boolean);
