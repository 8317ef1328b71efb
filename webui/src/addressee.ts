// Which role a person's typed message reaches, decided as the server
// decides it, so the composer can say so before it is sent: an @mention at
// the start of a line (the longest pattern first, ended by a boundary,
// fenced code left out, at most two) among the thread's team when the team
// lists roles, else among all roles; without one, the team's entry role
// (the first listed that no transition leads to), else the default role,
// else the first. A line addressed to a removed role (by a pattern no role
// declares now) reaches nobody.

// What of a role and a team the choice reads (the client modules' records
// have these keys).
export interface AgentRole {
  id: string;
  name: string;
  isDefault: boolean;
  mentionPatterns: string[] | null;
}
// A removed role, as the server keeps it for telling such a line apart.
export interface RemovedRole {
  id: string;
  name: string;
  mentionPatterns: string[] | null;
}
export interface Team {
  agentIds: string[] | null;
  transitions?: { toAgentId: string }[] | null;
}

const MAX_MENTIONS = 2;
const BOUNDARY = /^[\s,.:;!?()[\]{}<>，。！？、：；（）【】《》「」『』〈〉]/u;
const CONTINUES = /^[a-z0-9_.-]/;
const FENCED = /```[\s\S]*?```/g;

// Lower-cases as the server does: each code point alone, by its simple
// mapping (one code point for one), so "İ" is "i" and "Σ" is "σ" at a
// word's end too. String.prototype.toLowerCase uses the full mapping in
// context ("İ" becomes "i" and a combining dot, a final "Σ" becomes "ς"),
// and a pattern the server matches would then not match here. The one
// code point whose full mapping is longer (U+0130) maps simply to the
// first of it.
export function lowerAsServer(text: string): string {
  let out = "";
  for (const ch of text) {
    const l = ch.toLowerCase();
    out += l.length === ch.length ? l : String.fromCodePoint(l.codePointAt(0)!);
  }
  return out;
}

export interface Addressee {
  role: AgentRole | null;
  how: "mention" | "entry" | "default";
  // A role the text mentions that the thread's team cannot reach, or that
  // was removed (`removed`): no agent answers the message.
  unreachable?: AgentRole;
  removed?: boolean;
}

// The roles the text's line-start mentions name among `roles`, in order,
// each once, at most two.
export function mentionedRoles(text: string, roles: AgentRole[]): AgentRole[] {
  const byPattern = new Map<string, AgentRole[]>();
  for (const r of roles) {
    for (const p of r.mentionPatterns ?? []) {
      const key = lowerAsServer(p);
      if (key) byPattern.set(key, [...(byPattern.get(key) ?? []), r]);
    }
  }
  const bytes = (s: string) => new TextEncoder().encode(s).length;
  const patterns = [...byPattern.keys()].sort((a, b) => bytes(b) - bytes(a));
  const groups: AgentRole[][] = [];
  const used = new Set<string>();
  for (const raw of text.replace(FENCED, "").split("\n")) {
    if (groups.length >= MAX_MENTIONS) break;
    const trimmed = raw.replace(/^[ \t]+/, "");
    if (!trimmed.startsWith("@")) continue;
    const line = lowerAsServer(trimmed);
    for (const p of patterns) {
      if (!line.startsWith(p)) continue;
      const next = line.slice(p.length);
      if (next !== "" && !BOUNDARY.test(next) && CONTINUES.test(next)) continue;
      if (!used.has(p)) {
        used.add(p);
        groups.push(byPattern.get(p)!);
      }
      break;
    }
  }
  const out: AgentRole[] = [];
  for (const r of groups.flat()) if (!out.some((x) => x.id === r.id)) out.push(r);
  return out.slice(0, MAX_MENTIONS);
}

// The team's entry role id: the first listed that no transition leads to,
// else the first listed.
function entryOf(team: Team): string | null {
  const ids = team.agentIds ?? [];
  if (ids.length === 0) return null;
  const targets = new Set((team.transitions ?? []).map((t) => t.toAgentId));
  return ids.find((id) => !targets.has(id)) ?? ids[0];
}

// `team` is the team that answers the thread (its project's, else its
// own), null when neither names one.
export function addresseeOf(text: string, team: Team | null, roles: AgentRole[], removed: RemovedRole[] = []): Addressee {
  const ids = team?.agentIds ?? [];
  const members = ids.length > 0 ? roles.filter((r) => ids.includes(r.id)) : roles;
  const mentioned = mentionedRoles(text, members);
  if (mentioned.length > 0) return { role: mentioned[0], how: "mention" };
  if (ids.length > 0) {
    const outside = mentionedRoles(text, roles)[0];
    if (outside) return { role: null, how: "mention", unreachable: outside };
  }
  // A live role's pattern was matched above, so what is left of a removed
  // role's patterns is what no role declares now.
  const gone = mentionedRoles(
    text,
    removed.map((r) => ({ ...r, isDefault: false })),
  )[0];
  if (gone) return { role: null, how: "mention", unreachable: gone, removed: true };
  const entry = team ? entryOf(team) : null;
  const entryRole = entry ? roles.find((r) => r.id === entry) : undefined;
  if (entryRole) return { role: entryRole, how: "entry" };
  return { role: roles.find((r) => r.isDefault) ?? roles[0] ?? null, how: "default" };
}

// Where the message goes, for telling whether a change moved it: the role
// that answers, or the one it cannot reach and why. How the role was chosen
// and what it is called do not move the message.
export function destinationOf(to: Addressee): string {
  if (to.unreachable) return `${to.removed ? "removed" : "outside"}:${to.unreachable.id}`;
  return to.role ? `role:${to.role.id}` : "none";
}
