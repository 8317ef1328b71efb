// The asset catalogue: the records the server answers with, and their
// labels.

export interface Page<T> {
  data: T[];
  total: number;
  page: number;
}

export interface Skill {
  id: string;
  name: string;
  description?: string;
  tags?: string[];
  sourceType: string;
  supportedAgents?: string[];
  useCount: number;
  status: string;
  isPublic: boolean;
  createdAt: string;
  updatedAt: string;
}

export interface TagCategory {
  name: string;
  tags: string[];
}

// A subagent, command or rule: a named Markdown text.
export interface MarkdownAsset {
  id: string;
  name: string;
  description?: string;
  content?: string;
  createdAt: string;
  updatedAt: string;
}

export interface SettingsPackage {
  id: string;
  name: string;
  description?: string;
  directoryPath?: string;
  createdAt: string;
}

export interface DirectoryContent {
  path: string;
  files: { name: string; size: number; modTime: string }[];
  subdirs: { name: string; path: string }[];
}

export interface KnowledgeBase {
  id: string;
  name: string;
  displayName?: string;
  description?: string;
  type: string;
  config?: Record<string, string>;
  queryEndpoint?: string;
  status: string;
  lastQueryAt?: string;
  queryCount: number;
}

export interface KnowledgeQueryResult {
  query: string;
  results: { title: string; content: string; source: string; url?: string; relevance: number }[] | null;
  total: number;
  source: string;
  error?: string;
}

export interface SkillRegistry {
  id: string;
  name: string;
  displayName?: string;
  type: string;
  url: string;
  syncInterval: number;
  lastSyncAt?: string;
  syncStatus: string;
  skillCount: number;
  status: string;
}

export interface SyncResult {
  registryId: string;
  registryName: string;
  skillsAdded: number;
  skillsUpdated: number;
  skillsRemoved: number;
  error?: string;
}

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
