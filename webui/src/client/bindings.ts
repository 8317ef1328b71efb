// The five kinds of asset an agent role can be bound to, each with its own
// routes, and the skills a command or subagent brings with it.
import { api } from "../api";
import { agents, type AgentRole } from "./agents";
import { markdownAssets, settingsPackages, skills, type Paged, type MarkdownAsset, type SettingsPackage, type Skill } from "./catalogue";

// The repositories answer at most this many rows per page.
const PAGE_SIZE = 100;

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

const all = async <T>(list: Paged<T>): Promise<T[]> => (await list.page(new URLSearchParams({ page_size: String(PAGE_SIZE) }))).data;

function roleAssetKind(key: "subagents" | "commands" | "rules", label: string, idsKey: string): BindKind {
  return {
    key,
    label,
    list: () => all(markdownAssets[key]),
    bound: async (r) => (await api<Record<string, MarkdownAsset[]>>("GET", `/agents/${r}/${key}`))[key] ?? [],
    bind: (r, ids) => api("POST", `/agents/${r}/${key}`, { [idsKey]: ids }),
    unbind: (r, id) => api("DELETE", `/agents/${r}/${key}/${id}`),
  };
}

export const BIND_KINDS: BindKind[] = [
  {
    key: "skills",
    label: "技能",
    list: () => all(skills),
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
    list: () => all(settingsPackages),
    bound: async (r) => (await api<{ settings: SettingsPackage[] }>("GET", `/agent-roles/${r}/settings`)).settings ?? [],
    bind: (r, ids) => api("POST", `/agent-roles/${r}/settings`, { settingsIds: ids }),
    unbind: (r, id) => api("DELETE", `/agent-roles/${r}/settings/${id}`),
    boundRoles: (id) => api<AgentRole[]>("GET", `/settings/${id}/agents`),
  },
];

export const bindKind = (key: BindKey): BindKind => BIND_KINDS.find((k) => k.key === key)!;

// The skills a command or subagent brings with it, bound the same way.
export function ownedSkills(owner: "commands" | "subagents"): BindKind {
  return {
    key: "skills",
    label: "技能",
    list: bindKind("skills").list,
    bound: async (id) => (await api<{ skills: Skill[] }>("GET", `/${owner}/${id}/skills`)).skills ?? [],
    bind: (id, ids) => api("POST", `/${owner}/${id}/skills`, { skillIds: ids }),
    unbind: (id, skillId) => api("DELETE", `/${owner}/${id}/skills/${skillId}`),
  };
}

// Adds one asset to a role's bindings of its kind, keeping the others.
export async function bindOne(kind: BindKind, roleId: string, id: string): Promise<void> {
  const current = (await kind.bound(roleId)).map((a) => a.id);
  if (!current.includes(id)) await kind.bind(roleId, [...current, id]);
}

// The roles an asset is bound to: the server's own list where it has one,
// else each role's bindings read in turn.
export async function rolesBoundTo(kind: BindKind, id: string): Promise<AgentRole[]> {
  if (kind.boundRoles) return kind.boundRoles(id);
  const roles = await agents.list();
  const bound = await Promise.all(roles.map(async (r) => (await kind.bound(r.id)).some((a) => a.id === id)));
  return roles.filter((_, i) => bound[i]);
}
