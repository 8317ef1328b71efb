// The asset catalogue's resources: skills, settings packages, the Markdown
// assets (subagents, commands, rules), knowledge bases and skill registries.
import { api, apiText } from "../api";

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

// The routes every paged catalogue resource has. `key` names the resource
// (and tells one list's loads from another's).
export interface Paged<T> {
  key: string;
  // One page; `query` holds the filters, page and page_size.
  page: (query: URLSearchParams, signal?: AbortSignal) => Promise<Page<T>>;
  get: (id: string, signal?: AbortSignal) => Promise<T>;
  remove: (id: string) => Promise<unknown>;
}

function paged<T>(key: string): Paged<T> {
  return {
    key,
    page: (query, signal) => api<Page<T>>("GET", `/${key}?${query.toString()}`, undefined, signal),
    get: (id, signal) => api<T>("GET", `/${key}/${id}`, undefined, signal),
    remove: (id) => api("DELETE", `/${key}/${id}`),
  };
}

export interface SkillInput {
  name: string;
  description: string;
  tags: string[];
  sourceType: string;
  supportedAgents: string[];
  isPublic: boolean;
}

export type SkillChange = Omit<SkillInput, "name" | "sourceType"> & { status: string };

export const skills = {
  ...paged<Skill>("skills"),
  tags: (signal?: AbortSignal) => api<string[]>("GET", "/skills/tags", undefined, signal),
  builtinTags: (signal?: AbortSignal) => api<TagCategory[]>("GET", "/skills/tags/builtin", undefined, signal),
  create: (body: SkillInput) => api<Skill>("POST", "/skills", body),
  update: (id: string, body: SkillChange) => api<Skill>("PUT", `/skills/${id}`, body),
  // A zip as the form field "file", beside directory_name, description and source_type.
  upload: (form: FormData) => api<Skill>("POST", "/skills/upload", form),
  importRepo: (repoUrl: string) => api<Skill>("POST", "/skills/import/repo", { repoUrl }),
  // Without a skill name the server lists the registry's skills; with one it imports that skill.
  listFederated: async (registryId: string) =>
    (await api<{ skills: Record<string, unknown>[] | null }>("POST", "/skills/import/federated", { registryId })).skills ?? [],
  importFederated: (registryId: string, skillName: string) => api("POST", "/skills/import/federated", { registryId, skillName }),
};

export const settingsPackages = {
  ...paged<SettingsPackage>("settings"),
  // A zip as the form field "file", beside name and description.
  upload: (form: FormData) => api<SettingsPackage>("POST", "/settings", form),
  directory: (id: string, dir: string, signal?: AbortSignal) =>
    api<DirectoryContent>("GET", `/settings/${id}/directory?path=${encodeURIComponent(dir)}`, undefined, signal),
  file: (id: string, path: string) => apiText(`/settings/${id}/file?path=${encodeURIComponent(path)}`),
};

export type MarkdownKey = "subagents" | "commands" | "rules";

export interface MarkdownAssets extends Paged<MarkdownAsset> {
  create: (body: { name: string; description: string; content: string }) => Promise<MarkdownAsset>;
  update: (id: string, body: { description: string; content: string }) => Promise<MarkdownAsset>;
}

function markdown(key: MarkdownKey): MarkdownAssets {
  return {
    ...paged<MarkdownAsset>(key),
    create: (body) => api<MarkdownAsset>("POST", `/${key}`, body),
    update: (id, body) => api<MarkdownAsset>("PUT", `/${key}/${id}`, body),
  };
}

export const markdownAssets: Record<MarkdownKey, MarkdownAssets> = {
  subagents: markdown("subagents"),
  commands: markdown("commands"),
  rules: markdown("rules"),
};

export interface KnowledgeInput {
  name: string;
  displayName: string;
  description: string;
  type: string;
  queryEndpoint: string;
  config?: { token: string };
}

export const knowledge = {
  list: (signal?: AbortSignal) => api<Page<KnowledgeBase>>("GET", "/knowledge?size=100", undefined, signal),
  create: (body: KnowledgeInput) => api<KnowledgeBase>("POST", "/knowledge", body),
  remove: (id: string) => api("DELETE", `/knowledge/${id}`),
  query: (id: string, query: string, limit: number) => api<KnowledgeQueryResult>("POST", `/knowledge/${id}/query`, { query, limit }),
};

export interface RegistryInput {
  name: string;
  displayName: string;
  type: string;
  url: string;
  authConfig?: { token: string };
  syncInterval?: number;
}

export const registries = {
  list: (signal?: AbortSignal) => api<Page<SkillRegistry>>("GET", "/registries?size=100", undefined, signal),
  create: (body: RegistryInput) => api<SkillRegistry>("POST", "/registries", body),
  remove: (id: string) => api("DELETE", `/registries/${id}`),
  sync: (id: string) => api<SyncResult>("POST", `/registries/${id}/sync`),
  syncAll: async () => (await api<{ results: SyncResult[] | null }>("POST", "/registries/sync")).results ?? [],
};
