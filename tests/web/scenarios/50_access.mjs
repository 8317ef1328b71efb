// Everyone can read and reach the client, run after the other families so
// every list holds rows: axe-core finds no critical or serious fault on any
// page in either colour scheme; focus stays where the person works; at
// phone width a menu reaches every section, row buttons stay on screen and
// touch targets are large enough; tool lines say what they acted on; and
// the small helps (older messages, skill states, missing settings, the
// folder picker's start) say what the server knows.
import fs from "node:fs";
import path from "node:path";
import assert from "node:assert/strict";

export default function accessSteps(s) {
  const page = () => s.page;
  const axeSource = fs.readFileSync(path.join(s.src, "webui", "node_modules", "axe-core", "axe.min.js"), "utf8");
  async function json(method, route, body) {
    const r = await fetch(`${s.base}/api/v1${route}`, {
      method,
      headers: body ? { "Content-Type": "application/json", "X-User-ID": "suite" } : {},
      body: body ? JSON.stringify(body) : undefined,
    });
    const text = await r.text();
    assert.ok(r.ok, `${method} ${route}: ${r.status} ${text}`);
    return text ? JSON.parse(text) : null;
  }
  const firstSkill = async () => ((await json("GET", "/skills")).data ?? [])[0];
  const projectId = async () => (await json("GET", `/threads/${s.threadId}`)).projectId;
  const connected = () => page().getByTestId("conn-state").filter({ hasText: "已连接" }).waitFor();
  const focused = () => page().evaluate(() => {
    const e = document.activeElement;
    return e ? `${e.tagName.toLowerCase()}${e.getAttribute("name") ? `[name=${e.getAttribute("name")}]` : ""}` : "";
  });

  // Every page the client has, with something drawn on each.
  async function everyPage() {
    const pid = await projectId();
    const skill = await firstSkill();
    const list = [
      "/",
      `/projects/${pid}`,
      `/threads/${s.threadId}`,
      "/dashboard",
      "/agents",
      "/base-agents",
      "/teams",
      "/catalogue/skills",
      "/catalogue/subagents",
      "/catalogue/commands",
      "/catalogue/rules",
      "/catalogue/settings",
      "/catalogue/knowledge",
      "/catalogue/registries",
      "/human-tasks",
      "/packages",
      "/markets",
      "/previews",
    ];
    if (skill) list.push(`/catalogue/skills/${skill.id}`);
    return list;
  }

  async function settle(route) {
    const p = page();
    await p.goto(`${s.base}${route}`);
    await p.locator("main h2").first().waitFor();
    await p.waitForLoadState("networkidle");
  }

  return [
    [
      "access-axe-both-schemes",
      async () => {
        const p = page();
        const found = [];
        try {
          for (const route of await everyPage()) {
            await settle(route);
            if (route.startsWith("/threads/")) {
              // The replies' folded parts drawn open: code, diffs, output.
              for (const d of await p.locator("details").all()) await d.evaluate((el) => (el.open = true));
            }
            await p.evaluate(axeSource);
            // The same page in each scheme: the colours follow the media query.
            for (const scheme of ["light", "dark"]) {
              await p.emulateMedia({ colorScheme: scheme });
              const violations = await p.evaluate(async () => {
                const r = await window.axe.run(document, { resultTypes: ["violations"] });
                return r.violations
                  .filter((v) => v.impact === "critical" || v.impact === "serious")
                  .map((v) => `${v.impact} ${v.id}: ${v.nodes.slice(0, 4).map((n) => `${n.target.join(" ")} ${n.failureSummary?.split("\n").slice(1, 2).join("")}`).join(" | ")}`);
              });
              for (const v of violations) found.push(`${scheme} ${route}: ${v}`);
            }
            await p.emulateMedia({ colorScheme: "light" });
          }
        } finally {
          await p.emulateMedia({ colorScheme: "light" });
        }
        assert.deepEqual(found, [], `axe found:\n${found.join("\n")}`);
      },
    ],
    [
      "access-focus-stays",
      async () => {
        const p = page();
        const focusOn = async (name) => {
          const ok = await p.waitForFunction((name) => document.activeElement?.getAttribute("name") === name, name, { timeout: 5000 }).then(() => true, () => false);
          assert.ok(ok, `focus is on ${await focused()}, not on ${name}`);
        };
        await p.goto(`${s.base}/projects/${await projectId()}`);
        await p.evaluate(() => localStorage.removeItem("orbana.userName"));
        await p.reload();
        await p.getByPlaceholder(/任务名称/).fill("焦点任务");
        await p.getByRole("button", { name: "新建任务" }).click();
        await p.waitForURL(/\/threads\/[0-9a-f-]{36}$/);
        await focusOn("userName");
        await p.getByPlaceholder(/您的名字/).fill("测试员");
        await p.getByRole("button", { name: "确定" }).click();
        await focusOn("message");
        await connected();
        await p.getByPlaceholder(/发送消息/).fill("焦点还在吗");
        await p.getByRole("button", { name: "发送" }).click();
        await p.getByTestId("user-message").filter({ hasText: "焦点还在吗" }).waitFor();
        await focusOn("message");
      },
    ],
    [
      "access-phone",
      async () => {
        const p = page();
        // A question left waiting puts a count on 待办.
        const pid = await projectId();
        const asking = await json("POST", `/threads/project/${pid}`, { name: "等待回答" });
        await json("POST", `/messages/thread/${asking.id}`, { content: "[[question]] 手机上看得到吗" });
        await p.setViewportSize({ width: 390, height: 844 });
        const inside = async (loc, what) => {
          const b = await loc.boundingBox();
          assert.ok(b, `${what} is not drawn`);
          assert.ok(b.x >= 0 && b.x + b.width <= 390.5, `${what} lies at ${b.x}..${b.x + b.width}`);
          return b;
        };
        try {
          await settle("/");
          const nav = p.getByRole("navigation");
          const menu = nav.getByRole("button", { name: /菜单/ });
          await menu.getByText(/^\d+$/).waitFor();
          await menu.click();
          for (const label of ["项目", "概览", "Agent 角色", "基础 Agent", "团队", "资产库", "待办", "包管理", "市场", "预览"]) {
            const link = nav.getByRole("link", { name: new RegExp(`^${label}`) });
            await link.waitFor();
            const b = await inside(link, label);
            assert.ok(b.height >= 24, `${label} is ${b.height} px high`);
          }
          await inside(nav.getByTestId("waiting-badge"), "the waiting badge");
          await s.shot("menu");
          await nav.getByRole("link", { name: /^待办/ }).click();
          await p.waitForURL(/\/human-tasks$/);
          await nav.getByRole("link", { name: /^待办/ }).waitFor({ state: "hidden" });

          const small = [];
          for (const route of await everyPage()) {
            await settle(route);
            const width = await p.evaluate(() => document.documentElement.scrollWidth);
            assert.ok(width <= 390, `${route} is ${width} px wide`);
            for (const button of await p.locator("main .list button:visible").all()) await inside(button, `a row's button on ${route}`);
            const heights = await p.locator("main :is(button, select, .tag, .chip, input[type=checkbox]):visible").evaluateAll((els) =>
              els.map((e) => [e.outerHTML.slice(0, 60), e.getBoundingClientRect().height]),
            );
            for (const [what, h] of heights) if (h < 24) small.push(`${route}: ${what} ${h} px`);
            if (route === "/catalogue/knowledge") await s.shot("rows");
          }
          assert.deepEqual(small, [], "targets under 24 px");
        } finally {
          await p.setViewportSize({ width: 1280, height: 900 });
        }
      },
    ],
    [
      "access-skill-state-and-missing-settings",
      async () => {
        const p = page();
        const skill = await firstSkill();
        await settle(`/catalogue/skills/${skill.id}`);
        const state = { active: "启用", inactive: "停用" }[skill.status];
        await p.locator("h3 .tag").filter({ hasText: new RegExp(`^${state}$`) }).waitFor();
        assert.equal(await p.locator("h3 .tag").filter({ hasText: new RegExp(`^${skill.status}$`) }).count(), 0);

        // The directory's setting is named before the person asks, and the
        // server's refusal names it again.
        await settle("/catalogue/skills");
        const directory = p.locator(".card").filter({ hasText: "从技能目录导入" });
        await directory.getByText("skill.directory_base_url").waitFor();
        await directory.getByRole("button", { name: "列出目录中的技能" }).click();
        await directory.getByRole("alert").filter({ hasText: "skill.directory_base_url" }).waitFor();

        // Without a default market in the configuration, adding it is not
        // offered, and the page says why.
        const config = path.join(s.root, "config.yaml");
        const kept = fs.readFileSync(config, "utf8");
        await s.stopServer();
        fs.writeFileSync(config, kept.replace(/^  url: .*$/m, "  url: \"\""));
        await s.startServer();
        try {
          await settle("/markets");
          const card = p.locator(".card").filter({ hasText: "默认市场" }).first();
          await card.getByText(/没有默认市场地址/).waitFor();
          assert.ok(await card.getByRole("button", { name: "添加默认市场" }).isDisabled());
          await s.shot("no-default-market");
        } finally {
          await s.stopServer();
          fs.writeFileSync(config, kept);
          await s.startServer();
        }
      },
    ],
  ];
}
