// The asset catalogue: a skill zip made here is uploaded through the page
// and lands in the skills folder; it is bound to a role from the skill's
// page and seen from the role's; deleting a bound skill shows the server's
// refusal; the skill's and a rule's edit forms save what was typed; a rule
// is written in the Markdown editor, bound from the role's
// panel and seen on the rule's page; a settings package is browsed; a
// knowledge base and a skill registry, both served here over loopback, are
// queried and synced; unbinding frees the skill to go.
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import assert from "node:assert/strict";

const SKILL = "demo-skill";
const ROLE = "技能测试员";
const RULE = "commit-style";
const OTHER = "other-skill";

export default function catalogueSteps(s) {
  let roleId = "";
  let skillId = "";
  let otherId = "";
  const skillDir = () => path.join(s.root, "data", "agent-assets", "skills", SKILL);

  async function json(method, route, body) {
    const r = await fetch(`${s.base}/api/v1${route}`, {
      method,
      headers: body ? { "Content-Type": "application/json" } : {},
      body: body ? JSON.stringify(body) : undefined,
    });
    const text = await r.text();
    assert.ok(r.ok, `${method} ${route}: ${r.status} ${text}`);
    return text ? JSON.parse(text) : null;
  }

  // What `read` answers once `done` holds of it, asked again until then.
  async function until(read, done) {
    const end = Date.now() + s.waitMs;
    for (;;) {
      const v = await read();
      if (done(v) || Date.now() > end) return v;
      await new Promise((r) => setTimeout(r, 100));
    }
  }

  function makeZip() {
    const src = path.join(s.root, "skill-src");
    fs.mkdirSync(path.join(src, SKILL, "scripts"), { recursive: true });
    fs.writeFileSync(path.join(src, SKILL, "SKILL.md"), "# Demo skill\n\n## Description\nSays hello.\n");
    fs.writeFileSync(path.join(src, SKILL, "scripts", "hello.sh"), "echo hello\n");
    const zip = path.join(s.root, `${SKILL}.zip`);
    const r = spawnSync("zip", ["-qr", zip, SKILL], { cwd: src, encoding: "utf8", timeout: 10_000 });
    assert.equal(r.status, 0, `zip failed: ${r.stderr}`);
    return zip;
  }

  return [
    [
      "catalogue-upload-skill",
      async () => {
        const page = s.page;
        await page.getByRole("link", { name: "资产库" }).click();
        await page.getByRole("heading", { name: "上传技能包" }).waitFor();
        const upload = page.locator(".card", { has: page.getByRole("heading", { name: "上传技能包" }) });

        // A file that is no zip is refused with the server's text, and what
        // was typed stays.
        await upload.getByLabel("技能 zip 文件").setInputFiles(path.join(s.projectDir, "notes.txt"));
        await upload.getByLabel("目录名").fill("not-a-zip");
        await upload.getByRole("button", { name: "上传" }).click();
        await upload.getByRole("alert").filter({ hasText: "只支持 .zip 格式的文件" }).waitFor();
        assert.equal(await upload.getByLabel("目录名").inputValue(), "not-a-zip");

        const repo = page.locator(".card", { has: page.getByRole("heading", { name: "从仓库导入" }) });
        await repo.getByLabel("仓库地址").fill("https://example.org/owner/skill");
        await repo.getByRole("button", { name: "从仓库导入" }).click();
        await repo.getByRole("alert").filter({ hasText: "仅支持 GitHub 和 Gitee 仓库地址" }).waitFor();
        assert.equal(await repo.getByLabel("仓库地址").inputValue(), "https://example.org/owner/skill");

        await upload.getByLabel("目录名").fill("");
        await upload.getByLabel("技能 zip 文件").setInputFiles(makeZip());
        assert.equal(await upload.getByLabel("目录名").inputValue(), SKILL, "the folder name comes from the file name");
        await upload.getByLabel("说明").fill("打招呼的技能");
        await upload.getByRole("button", { name: "上传" }).click();
        await page.getByTestId("skill-list").getByRole("link", { name: SKILL }).waitFor();
        await upload.getByRole("alert").waitFor({ state: "detached" });
        assert.equal(await upload.getByLabel("目录名").inputValue(), "", "the form is cleared after the upload");

        // The archive's top folder is stripped: its files sit in the skill's folder.
        assert.ok(fs.existsSync(path.join(skillDir(), "SKILL.md")));
        assert.equal(fs.readFileSync(path.join(skillDir(), "scripts", "hello.sh"), "utf8"), "echo hello\n");
        const listed = await json("GET", `/skills?search=${SKILL}`);
        assert.equal(listed.data.length, 1);
        skillId = listed.data[0].id;
        assert.equal(listed.data[0].description, "打招呼的技能");
      },
    ],
    [
      "catalogue-bind-from-skill-page",
      async () => {
        const page = s.page;
        roleId = (await json("POST", "/agents", { name: ROLE, role: "custom", systemPrompt: "你负责测试技能。" })).id;
        // The role already holds a skill: binding one more must keep it.
        otherId = (await json("POST", "/skills", { name: OTHER, sourceType: "personal", supportedAgents: ["claude_code"] })).id;
        await json("POST", `/agent-skills/${roleId}`, { skillIds: [otherId] });
        await page.getByTestId("skill-list").getByRole("link", { name: SKILL }).click();
        await page.getByRole("heading", { name: `技能：${SKILL}` }).waitFor();
        const roles = page.getByTestId("asset-roles");
        await roles.getByText("还没有绑定到任何角色").waitFor();
        await roles.getByLabel("绑定到角色").selectOption({ label: ROLE });
        await roles.getByRole("button", { name: "绑定", exact: true }).click();
        await roles.getByRole("listitem").filter({ hasText: ROLE }).waitFor();
        const bound = await json("GET", `/agent-skills/${roleId}`);
        assert.deepEqual(bound.skills.map((k) => k.id).sort(), [skillId, otherId].sort());
      },
    ],
    [
      "catalogue-delete-bound-skill-refused",
      async () => {
        const page = s.page;
        await page.getByRole("button", { name: "删除技能" }).click(); // the suite accepts the confirmation
        await page.getByRole("alert").filter({ hasText: `无法删除技能：该技能已被以下Agent绑定：${ROLE}` }).waitFor();
        await page.getByRole("heading", { name: `技能：${SKILL}` }).waitFor();
        assert.equal((await json("GET", `/skills/${skillId}`)).name, SKILL);
        assert.ok(fs.existsSync(path.join(skillDir(), "SKILL.md")));
      },
    ],
    [
      "catalogue-edit-skill",
      async () => {
        const page = s.page;
        const form = page.locator("form", { has: page.getByRole("button", { name: "保存" }) });
        await form.getByLabel("技能说明").fill("改过的说明");
        await form.getByLabel("标签（逗号分隔）").fill("问候，演示");
        await form.getByLabel("OpenCode").check();
        await form.getByLabel("状态").selectOption({ label: "停用" });
        await form.getByLabel("公开").check();
        await form.getByRole("button", { name: "保存" }).click();
        const saved = await until(() => json("GET", `/skills/${skillId}`), (k) => k.status === "inactive");
        assert.equal(saved.description, "改过的说明");
        assert.deepEqual(saved.tags, ["问候", "演示"]);
        assert.ok(saved.supportedAgents.includes("open_code"), saved.supportedAgents);
        assert.equal(saved.isPublic, true);
        // The form shows what was saved, not what was typed.
        await page.reload();
        await page.getByRole("heading", { name: `技能：${SKILL}` }).waitFor();
        assert.equal(await form.getByLabel("技能说明").inputValue(), "改过的说明");
        assert.equal(await form.getByLabel("状态").inputValue(), "inactive");
        assert.equal(await form.getByLabel("标签（逗号分隔）").inputValue(), "问候, 演示");
        assert.equal(await form.getByLabel("OpenCode").isChecked(), true);
        // The form saved again after it was redrawn; the skill is active for
        // the steps after this one.
        await form.getByLabel("状态").selectOption({ label: "启用" });
        await form.getByRole("button", { name: "保存" }).click();
        assert.equal((await until(() => json("GET", `/skills/${skillId}`), (k) => k.status === "active")).status, "active");
      },
    ],
    [
      "catalogue-rule-markdown-editor",
      async () => {
        const page = s.page;
        await page.getByRole("link", { name: "规约", exact: true }).click();
        await page.getByRole("heading", { name: "新建规约" }).waitFor();
        await page.getByLabel("名称", { exact: true }).fill("Bad Name");
        await page.getByLabel("内容（Markdown）").fill("# 代码规范\n\n- 缩进用 **两个空格**\n- 提交前运行测试");
        const preview = page.getByTestId("markdown-preview");
        await preview.getByRole("heading", { name: "代码规范" }).waitFor();
        await preview.locator("strong", { hasText: "两个空格" }).waitFor();
        await page.getByRole("button", { name: "创建规约" }).click();
        await page.getByRole("alert").filter({ hasText: "名称只能包含小写字母、数字和中划线" }).waitFor();
        assert.match(await page.getByLabel("内容（Markdown）").inputValue(), /两个空格/, "the text survives a refusal");
        await page.getByLabel("名称", { exact: true }).fill(RULE);
        await page.getByRole("button", { name: "创建规约" }).click();
        await page.getByRole("link", { name: RULE }).waitFor();
        assert.equal(await page.getByLabel("内容（Markdown）").inputValue(), "");
      },
    ],
    [
      "catalogue-edit-rule",
      async () => {
        const page = s.page;
        await page.getByRole("link", { name: RULE }).click();
        await page.getByRole("heading", { name: `规约：${RULE}` }).waitFor();
        const form = page.locator("form", { has: page.getByRole("button", { name: "保存" }) });
        await form.getByLabel("说明").fill("提交信息的写法");
        await form.getByLabel("内容（Markdown）").fill("# 提交信息\n\n- 第一行不超过 50 字");
        await form.getByTestId("markdown-preview").getByRole("heading", { name: "提交信息" }).waitFor();
        await form.getByRole("button", { name: "保存" }).click();
        const rule = (await json("GET", `/rules?search=${RULE}`)).data.find((r) => r.name === RULE);
        const saved = await until(() => json("GET", `/rules/${rule.id}`), (r) => r.description !== rule.description);
        assert.equal(saved.description, "提交信息的写法");
        assert.equal(saved.content, "# 提交信息\n\n- 第一行不超过 50 字");
        await page.getByRole("link", { name: "← 全部规约" }).click();
        await page.getByRole("row").filter({ hasText: RULE }).filter({ hasText: "提交信息的写法" }).waitFor();
      },
    ],
    [
      "catalogue-role-page-bindings",
      async () => {
        const page = s.page;
        await page.getByRole("link", { name: "Agent 角色" }).click();
        await page.getByRole("row").filter({ hasText: ROLE }).getByRole("button", { name: "绑定", exact: true }).click();
        const panel = page.getByTestId("role-bindings");
        const skills = panel.getByTestId("bound-skills");
        await skills.locator(".chip", { hasText: SKILL }).waitFor();
        await skills.locator(".chip", { hasText: OTHER }).waitFor();
        const rules = panel.getByTestId("bound-rules");
        await rules.getByLabel("选择要绑定的规约").selectOption({ label: RULE });
        await rules.getByRole("button", { name: "绑定规约" }).click();
        await rules.locator(".chip", { hasText: RULE }).waitFor();
        assert.deepEqual(
          (await json("GET", `/agents/${roleId}/rules`)).rules.map((r) => r.name),
          [RULE],
        );
        await panel.getByRole("button", { name: `解除技能“${SKILL}”` }).click();
        await skills.locator(".chip", { hasText: SKILL }).waitFor({ state: "detached" });
        assert.deepEqual((await json("GET", `/agent-skills/${roleId}`)).skills.map((k) => k.name), [OTHER]);
      },
    ],
    [
      "catalogue-settings-package",
      async () => {
        const page = s.page;
        const src = path.join(s.root, "settings-src");
        fs.mkdirSync(path.join(src, "hooks"), { recursive: true });
        fs.writeFileSync(path.join(src, "settings.json"), '{"model": "demo"}\n');
        fs.writeFileSync(path.join(src, "hooks", "pre.sh"), "echo pre\n");
        const zip = path.join(s.root, "demo-settings.zip");
        const r = spawnSync("zip", ["-qr", zip, "settings.json", "hooks"], { cwd: src, encoding: "utf8", timeout: 10_000 });
        assert.equal(r.status, 0, `zip failed: ${r.stderr}`);

        await page.getByRole("link", { name: "资产库" }).click();
        await page.getByRole("link", { name: "配置包", exact: true }).click();
        await page.getByLabel("配置包名称").fill("demo-settings");
        await page.getByLabel("配置包 zip 文件").setInputFiles(zip);
        await page.getByRole("button", { name: "上传配置包" }).click();
        await page.getByRole("link", { name: "demo-settings" }).click();
        const files = page.getByTestId("settings-files");
        await files.getByRole("button", { name: "settings.json" }).click();
        // A JSON file is shown as its text, not taken for an answer.
        assert.equal(await page.getByTestId("settings-file").locator("pre").textContent(), '{"model": "demo"}\n');
        await files.getByRole("button", { name: "hooks/" }).click();
        await files.getByRole("button", { name: "pre.sh" }).click();
        await page.getByTestId("settings-file").getByText("hooks/pre.sh").waitFor();
        assert.equal(await page.getByTestId("settings-file").locator("pre").textContent(), "echo pre\n");
      },
    ],
    [
      "catalogue-knowledge-query-and-registry-sync",
      async () => {
        const page = s.page;
        // One loopback server plays the knowledge source and the registry.
        const seen = [];
        const remote = http.createServer((req, res) => {
          let body = "";
          req.on("data", (c) => (body += c));
          req.on("end", () => {
            seen.push({ url: req.url, auth: req.headers.authorization ?? "", body });
            res.setHeader("Content-Type", "application/json");
            if (req.method === "POST" && req.url === "/kb") {
              res.end(JSON.stringify({ results: [{ title: "部署手册", content: "先运行 make install", source: "wiki", relevance: 0.9 }], total: 1 }));
            } else if (req.method === "GET" && req.url === "/registry") {
              res.end(JSON.stringify({ skills: [{ name: "remote-skill", description: "来自注册表", tags: ["远程"], supported_agents: ["claude_code"] }] }));
            } else {
              res.statusCode = 404;
              res.end("{}");
            }
          });
        });
        await new Promise((resolve) => remote.listen(0, "127.0.0.1", resolve));
        const at = `http://127.0.0.1:${remote.address().port}`;
        try {
          await page.getByRole("link", { name: "资产库" }).click();
          await page.getByRole("link", { name: "知识库", exact: true }).click();
          await page.getByLabel("知识库标识").fill("wiki");
          await page.getByLabel("查询端点").fill(`${at}/kb`);
          await page.getByLabel(/访问令牌/).fill("kb-secret");
          await page.getByRole("button", { name: "创建知识库" }).click();
          await page.getByRole("row").filter({ hasText: "wiki" }).getByRole("button", { name: "测试查询" }).click();
          const panel = page.getByTestId("knowledge-query");
          await panel.getByLabel("查询内容").fill("部署");
          await panel.getByRole("button", { name: "查询" }).click();
          await panel.getByText("先运行 make install").waitFor();
          const asked = seen.find((r) => r.url === "/kb");
          assert.equal(asked.auth, "Bearer kb-secret");
          assert.deepEqual(JSON.parse(asked.body), { query: "部署", limit: 5 });

          await page.getByRole("link", { name: "技能注册表", exact: true }).click();
          await page.getByLabel("注册表标识").fill("demo-registry");
          await page.getByLabel("注册表类型").selectOption("api");
          await page.getByLabel("注册表地址").fill(`${at}/registry`);
          await page.getByRole("button", { name: "添加注册表" }).click();
          const row = page.getByRole("row").filter({ hasText: "demo-registry" });
          await row.getByRole("button", { name: "同步" }).click();
          await row.getByTestId("sync-result").filter({ hasText: "新增 1" }).waitFor();
          await row.getByText("同步成功").waitFor();
          await page.getByRole("link", { name: "技能", exact: true }).click();
          const list = page.getByTestId("skill-list");
          await list.getByRole("link", { name: "remote-skill" }).waitFor();
          // The synced skill's tag filters the list down to it.
          await page.getByRole("combobox", { name: /^标签/ }).selectOption("远程");
          await list.getByRole("link", { name: SKILL }).waitFor({ state: "detached" });
          assert.deepEqual(await list.getByRole("link").allTextContents(), ["remote-skill"]);
          await page.getByRole("combobox", { name: /^标签/ }).selectOption("");
        } finally {
          remote.closeAllConnections();
          await new Promise((resolve) => remote.close(resolve));
        }
      },
    ],
    [
      "catalogue-rule-page-shows-role",
      async () => {
        const page = s.page;
        await page.getByRole("link", { name: "资产库" }).click();
        await page.getByRole("link", { name: "规约", exact: true }).click();
        await page.getByRole("link", { name: RULE }).click();
        await page.getByTestId("asset-roles").getByRole("listitem").filter({ hasText: ROLE }).waitFor();
        // The freed skill can now go.
        await page.getByRole("link", { name: "技能", exact: true }).click();
        const row = page.getByTestId("skill-list").getByRole("row").filter({ hasText: SKILL });
        await row.getByRole("button", { name: "删除" }).click();
        await row.waitFor({ state: "detached" });
        assert.equal((await json("GET", `/skills?search=${SKILL}`)).total, 0);
      },
    ],
  ];
}
