// The asset catalogue: the records the server answers with, and the five
// kinds an agent role can be bound to, each with its own routes.
import { api, type AgentRole } from "./api";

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

// The repositories answer at most this many rows per page.
export const PAGE_SIZE = 100;

export type BindKey = "skills" | "subagents" | "commands" | "rules" | "settings";

// One kind of asset as an agent role binds it. A role's bindings of a kind
// are replaced as a whole by one POST, so adding or removing one asset sends
// the role's full list.
export interface BindKind {
  key: BindKey;
  label: string;
  // The catalogue's list, for choosing.
  list: () => Promise<{ id: string; name: string }[]>;
  bound: (roleId: string) => Promise<{ id: string; name: string }[]>;
  bind: (roleId: string, ids: string[]) => Promise<unknown>;
  unbind: (roleId: string, id: string) => Promise<unknown>;
  // The roles one asset is bound to, where the server has a route for it.
  boundRoles?: (id: string) => Promise<AgentRole[]>;
}

const all = async <T>(path: string): Promise<T[]> =>
  (await api<Page<T>>("GET", `${path}${path.includes("?") ? "&" : "?"}page_size=${PAGE_SIZE}`)).data;

function roleAssetKind(key: "subagents" | "commands" | "rules", label: string, idsKey: string): BindKind {
  return {
    key,
    label,
    list: () => all<MarkdownAsset>(`/${key}`),
    bound: async (r) => (await api<Record<string, MarkdownAsset[]>>("GET", `/agents/${r}/${key}`))[key] ?? [],
    bind: (r, ids) => api("POST", `/agents/${r}/${key}`, { [idsKey]: ids }),
    unbind: (r, id) => api("DELETE", `/agents/${r}/${key}/${id}`),
  };
}

export const BIND_KINDS: BindKind[] = [
  {
    key: "skills",
    label: "技能",
    list: () => all<Skill>("/skills"),
    bound: async (r) => (await api<{ skills: Skill[] }>("GET", `/agent-skills/${r}`)).skills ?? [],
    bind: (r, ids) => api("POST", `/agent-skills/${r}`, { skillIds: ids }),
    unbind: (r, id) => api("DELETE", `/agent-skills/${r}/${id}`),
    boundRoles: (id) => api<AgentRole[]>("GET", `/skills/${id}/agents`),
  },
  roleAssetKind("subagents", "子代理", "subagentIds"),
  roleAssetKind("commands", "命令", "commandIds"),
  roleAssetKind("rules", "规约", "ruleIds"),
  {
    key: "settings",
    label: "配置包",
    list: () => all<SettingsPackage>("/settings"),
    bound: async (r) => (await api<{ settings: SettingsPackage[] }>("GET", `/agent-roles/${r}/settings`)).settings ?? [],
    bind: (r, ids) => api("POST", `/agent-roles/${r}/settings`, { settingsIds: ids }),
    unbind: (r, id) => api("DELETE", `/agent-roles/${r}/settings/${id}`),
    boundRoles: (id) => api<AgentRole[]>("GET", `/settings/${id}/agents`),
  },
];

// The skills a command or subagent brings with it, bound the same way.
export function ownedSkills(owner: "commands" | "subagents"): BindKind {
  const skills = bindKind("skills");
  return {
    key: "skills",
    label: "技能",
    list: skills.list,
    bound: async (id) => (await api<{ skills: Skill[] }>("GET", `/${owner}/${id}/skills`)).skills ?? [],
    bind: (id, ids) => api("POST", `/${owner}/${id}/skills`, { skillIds: ids }),
    unbind: (id, skillId) => api("DELETE", `/${owner}/${id}/skills/${skillId}`),
  };
}

export const bindKind = (key: BindKey): BindKind => BIND_KINDS.find((k) => k.key === key)!;

// Adds one asset to a role's bindings of its kind, keeping the others.
export async function bindOne(kind: BindKind, roleId: string, id: string): Promise<void> {
  const current = (await kind.bound(roleId)).map((a) => a.id);
  if (!current.includes(id)) await kind.bind(roleId, [...current, id]);
}

// The roles an asset is bound to: the server's own list where it has one,
// else each role's bindings read in turn.
export async function rolesBoundTo(kind: BindKind, id: string): Promise<AgentRole[]> {
  if (kind.boundRoles) return kind.boundRoles(id);
  const roles = await api<AgentRole[]>("GET", "/agents");
  const bound = await Promise.all(roles.map(async (r) => (await kind.bound(r.id)).some((a) => a.id === id)));
  return roles.filter((_, i) => bound[i]);
}

// "a, b，c" -> ["a", "b", "c"]
export const splitTags = (text: string): string[] =>
  text
    .split(/[,，]/)
    .map((t) => t.trim())
    .filter(Boolean);
