// Where a typed message goes, as the server's routing decides it.
import { test } from "node:test";
import assert from "node:assert/strict";
import { addresseeOf, type AgentRole, type RemovedRole, type Team } from "../src/addressee.js";

const role = (id: string, name: string, patterns: string[], isDefault = false): AgentRole => ({ id, name, isDefault, mentionPatterns: patterns });
const dev = role("dev", "Developer", ["@dev"]);
const devops = role("devops", "运维", ["@devops"]);
const checker = role("chk", "核对者", ["@checker", "@核对"]);
const outsider = role("out", "外人", ["@out"], true);
const izmir = role("izmir", "Izmir", ["@izmir"]);
const street = role("odos", "街道", ["@ΟΔΟΣ"]);
const roles = [dev, devops, checker, outsider, izmir, street];
// Removed: one whose pattern no role declares now, one whose pattern a
// live role declares again.
const removed: RemovedRole[] = [
  { id: "gone", name: "旧角色", mentionPatterns: ["@old"] },
  { id: "gone2", name: "前任核对者", mentionPatterns: ["@checker"] },
];
const team = (agentIds: string[], transitions: Team["transitions"] = null): Team => ({ agentIds, transitions });

test("a typed message reaches the role its line-start mention names, else the team's entry, else the default role", () => {
  const both = team(["dev", "devops", "chk"]);
  const cases: [string, string, Team | null, { role: string | null; how: string; unreachable?: string; removed?: boolean }][] = [
    ["no mention: the first listed", "看看", both, { role: "Developer", how: "entry" }],
    ["no mention: the first no transition leads to", "看看", team(["dev", "chk"], [{ toAgentId: "dev" }]), { role: "核对者", how: "entry" }],
    ["the longest pattern first", "@devops 部署", both, { role: "运维", how: "mention" }],
    ["a handle that goes on names no one", "@developer 你好", both, { role: "Developer", how: "entry" }],
    ["a full stop or CJK ends a mention", "@dev.请看", both, { role: "Developer", how: "mention" }],
    ["any case, after spaces, on a later line", "你好\n  @CHECKER 蓝色", both, { role: "核对者", how: "mention" }],
    ["a non-ASCII pattern", "@核对 蓝色", both, { role: "核对者", how: "mention" }],
    ["not at a line's start", "请 @checker 看", both, { role: "Developer", how: "entry" }],
    ["inside fenced code", "```\n@checker\n```\n好", both, { role: "Developer", how: "entry" }],
    ["a role outside the team: no one answers", "@out 你好", both, { role: null, how: "mention", unreachable: "外人" }],
    ["no team: any role, else the default", "@checker 好", null, { role: "核对者", how: "mention" }],
    ["no team and no mention: the default role", "好", null, { role: "外人", how: "default" }],
    // Lowered one code point at a time by the simple mapping, as the server
    // lowers: "İ" is "i" (not "i" and a combining dot), "Σ" is "σ" at a
    // word's end too (not "ς").
    ["a dotted capital I lowers to i", "@İzmir hi", null, { role: "Izmir", how: "mention" }],
    ["a final capital sigma lowers to σ", "@οδοσ hi", null, { role: "街道", how: "mention" }],
    ["a removed role: no one answers", "@old 你好", both, { role: null, how: "mention", unreachable: "旧角色", removed: true }],
    ["a removed role without a team", "@old 你好", null, { role: null, how: "mention", unreachable: "旧角色", removed: true }],
    ["a removed role's pattern a live role declares again", "@checker 好", both, { role: "核对者", how: "mention" }],
    ["... also outside the team", "@checker 好", team(["dev"]), { role: null, how: "mention", unreachable: "核对者" }],
    ["a live role outside the team before a removed one", "@out 你好\n@old 好", both, { role: null, how: "mention", unreachable: "外人" }],
  ];
  for (const [what, text, t, want] of cases) {
    const got = addresseeOf(text, t, roles, removed);
    assert.deepEqual(
      {
        role: got.role?.name ?? null,
        how: got.how,
        ...(got.unreachable && { unreachable: got.unreachable.name }),
        ...(got.removed && { removed: true }),
      },
      want,
      what,
    );
  }
});
