// Packages, markets and configuration generation through the page: a team
// exported as a download and imported again with the preview's choices; a
// market (a git repository cloned by path, the address the server's
// configuration names as its default) offering a team package whose own
// repository `git daemon` serves on loopback, installed, updated by a batch
// sync; the configuration of the role that package brought, generated and
// checked on disk; an asset package of what it brought, exported and
// imported again with one choice changed by hand.
import { spawn, spawnSync } from "node:child_process";
import { randomUUID } from "node:crypto";
import fs from "node:fs";
import net from "node:net";
import path from "node:path";
import assert from "node:assert/strict";

function git(dir, ...args) {
  const r = spawnSync("git", ["-c", "user.name=Orbana Test", "-c", "user.email=test@orbana.invalid", "-c", "commit.gpgsign=false", ...args], {
    cwd: dir,
    encoding: "utf8",
    timeout: 30_000,
  });
  if (r.status !== 0) throw new Error(`git ${args.join(" ")} failed: ${r.stdout}${r.stderr}`);
}

// Commits `files` (path -> text) on `branch` of the repository at `dir`,
// making it first when it is missing.
function commit(dir, branch, files) {
  if (!fs.existsSync(path.join(dir, ".git"))) {
    fs.mkdirSync(dir, { recursive: true });
    git(dir, "init", "-q", "-b", branch);
  }
  for (const [p, text] of Object.entries(files)) {
    fs.mkdirSync(path.dirname(path.join(dir, p)), { recursive: true });
    fs.writeFileSync(path.join(dir, p), text);
  }
  git(dir, "add", "-A");
  git(dir, "commit", "-q", "-m", "update");
}

const marketplace = (version, repository) =>
  JSON.stringify(
    {
      name: "演示市场",
      version: "1.0.0",
      owner: { name: "tests" },
      plugins: [{ name: "市场团队包", description: "一个审阅角色和它的规约", version, repository, source: "team", category: "team" }],
    },
    null,
    2,
  );

// A team package as another installation would export it: one role bound to
// a skill and a rule.
function packageFiles() {
  const roleId = randomUUID();
  const manifest = {
    exportedAt: new Date().toISOString(),
    workflow: { id: randomUUID(), name: "市场团队", description: "来自市场", agentIds: [roleId], transitions: null, checkpoints: null, estimatedTime: "", isSystem: false, isDefault: false },
    roles: [
      {
        id: roleId,
        name: "市场审阅员",
        role: "market-reviewer",
        description: "审阅代码",
        systemPrompt: "你负责审阅。",
        maxTokens: 0,
        temperature: 0,
        requiresHuman: false,
        mentionPatterns: null,
        bindings: { skills: ["review-checklist"], rules: ["code-style"] },
      },
    ],
    assets: {
      skills: [{ name: "review-checklist", description: "审阅清单", tags: ["review"], supportedAgents: ["claude_code"], isPublic: false, sourceType: "upload" }],
      rules: [{ name: "code-style", description: "代码风格" }],
    },
  };
  return {
    "team/manifest.json": JSON.stringify(manifest, null, 2),
    "team/assets/skills/review-checklist/SKILL.md": SKILL_TEXT,
    "team/assets/rules/code-style.md": "# 代码风格\n\n函数短小。\n",
  };
}

const SKILL_TEXT = "---\nname: review-checklist\ndescription: 审阅清单\n---\n\n逐条检查。\n";

async function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.once("error", reject);
    srv.listen(0, "127.0.0.1", () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

const accepts = (port) =>
  new Promise((resolve) => {
    const c = net.connect(port, "127.0.0.1");
    c.once("connect", () => {
      c.destroy();
      resolve(true);
    });
    c.once("error", () => resolve(false));
  });

// `git daemon` serving the repositories under `base` on a free loopback
// port: package repositories are never cloned by path. The daemon program
// runs itself (the `git` wrapper would leave it behind when killed) in a
// process group of its own, which stop() ends with the upload-pack children
// it forked per clone.
async function gitDaemon(base, waitMs) {
  fs.mkdirSync(base, { recursive: true });
  const port = await freePort();
  const execPath = spawnSync("git", ["--exec-path"], { encoding: "utf8" }).stdout.trim();
  const args = ["--export-all", "--reuseaddr", "--listen=127.0.0.1", `--port=${port}`, `--base-path=${base}`, base];
  const proc = spawn(path.join(execPath, "git-daemon"), args, { stdio: ["ignore", "ignore", "pipe"], detached: true });
  let err = "";
  proc.stderr.on("data", (d) => (err += d));
  const stop = () => {
    process.removeListener("exit", stop);
    try {
      process.kill(-proc.pid, "SIGKILL");
    } catch {
      // the group has already ended
    }
  };
  process.once("exit", stop);
  const until = Date.now() + waitMs;
  while (Date.now() < until && proc.exitCode === null) {
    if (await accepts(port)) return { url: (name) => `git://127.0.0.1:${port}/${name}`, stop };
    await new Promise((r) => setTimeout(r, 50));
  }
  stop();
  throw new Error(`git daemon did not start: ${err}`);
}

export default function packages(s) {
  const exported = path.join(s.root, "team-export.zip");
  const assetZip = path.join(s.root, "asset-export.zip");
  const marketDir = path.join(s.root, "market"); // the configured default market
  const served = path.join(s.root, "served");
  let daemon = null;
  const counts = () => s.page.getByTestId("import-counts");
  const detail = (type, name) => s.page.getByTestId("import-result").getByRole("row").filter({ hasText: type }).filter({ hasText: name });

  return [
    [
      "packages-export-import",
      async () => {
        const page = s.page;
        await page.goto(`${s.base}/teams`);
        const row = page.getByRole("row").filter({ hasText: "演示团队" });
        const [download] = await Promise.all([page.waitForEvent("download"), row.getByRole("button", { name: "导出" }).click()]);
        assert.match(download.suggestedFilename(), /^team-演示团队-\d{8}-\d{6}\.zip$/);
        await download.saveAs(exported);
        assert.equal(fs.readFileSync(exported).subarray(0, 2).toString(), "PK");
        await row.getByText(/已下载 team-演示团队-/).waitFor();

        await page.goto(`${s.base}/packages`);
        const input = page.getByLabel("包文件（.zip）");
        // A refusal shows the server's text and keeps the chosen file.
        await input.setInputFiles(path.join(s.projectDir, "notes.txt"));
        await page.getByRole("button", { name: "预览" }).click();
        await page.getByRole("alert").filter({ hasText: "只支持 .zip 格式的文件" }).waitFor();
        assert.equal(await input.evaluate((el) => el.files[0]?.name), "notes.txt");

        await input.setInputFiles(exported);
        await page.getByRole("button", { name: "预览" }).click();
        const preview = page.getByTestId("package-preview");
        await preview.getByRole("row").filter({ hasText: "演示团队" }).getByText("已存在").waitFor();
        await preview.getByRole("row").filter({ hasText: "Developer" }).getByText("已存在").waitFor();
        // What exists locally starts as "skip".
        assert.equal(await page.getByLabel("团队“演示团队”的操作").inputValue(), "skip");
        assert.equal(await page.getByLabel("角色“Developer”的操作").inputValue(), "skip");
        const items = (await preview.getByRole("row").count()) - 1;

        await page.getByRole("button", { name: "全部跳过" }).click();
        await page.getByRole("button", { name: "确认导入" }).click();
        await counts().filter({ hasText: `成功 0 · 跳过 ${items} · 失败 0` }).waitFor();
        await detail("角色", "Developer").getByText("用户选择跳过").waitFor();
        await s.shot("skipped");

        // Overwrite: the role is replaced; a team of the same name is kept.
        await page.getByRole("button", { name: "全部覆盖" }).click();
        assert.equal(await page.getByLabel("角色“Developer”的操作").inputValue(), "overwrite");
        await page.getByRole("button", { name: "确认导入" }).click();
        await counts().filter({ hasText: `成功 ${items - 1} · 跳过 1 · 失败 0` }).waitFor();
        await detail("角色", "Developer").getByText("成功", { exact: true }).waitFor();
        await detail("团队", "演示团队").getByText("已存在相同名称的 Team").waitFor();
        const teams = await (await fetch(`${s.base}/api/v1/workflows`)).json();
        assert.equal(teams.filter((t) => t.name === "演示团队").length, 1);
      },
    ],
    [
      "markets",
      async () => {
        const page = s.page;
        daemon = await gitDaemon(served, s.waitMs);
        try {
          commit(path.join(served, "team-repo"), "master", packageFiles());
          commit(marketDir, "main", { "marketplace.json": marketplace("1.0.0", daemon.url("team-repo")) });

          await page.goto(`${s.base}/markets`);
          // A refused add shows the server's text and keeps what was typed.
          await page.getByLabel("市场名称").fill("没有地址");
          await page.getByRole("button", { name: "添加市场" }).click();
          await page.getByRole("alert").filter({ hasText: /url|URL/ }).waitFor();
          assert.equal(await page.getByLabel("市场名称").inputValue(), "没有地址");
          await page.getByLabel("市场名称").fill("");

          await page.getByTestId("default-market").getByText(marketDir).waitFor();
          await page.getByRole("button", { name: "添加默认市场" }).click();
          const market = page.getByRole("row", { name: /^演示市场 / });
          await market.waitFor();
          await market.getByRole("button", { name: "刷新" }).click();
          await market.getByText("已刷新：1 个条目").waitFor();

          const pkg = page.getByTestId("market-packages").getByRole("row").filter({ hasText: "市场团队包" });
          await pkg.getByText("未安装").waitFor();
          await pkg.getByRole("button", { name: "预览" }).click();
          const preview = page.getByTestId("sync-preview");
          await preview.getByText("冲突 0 项").waitFor();
          await preview.getByText(/角色：市场审阅员/).waitFor();
          await preview.getByText("技能：review-checklist").waitFor();
          await preview.getByText("规约：code-style").waitFor();

          await pkg.getByRole("button", { name: "安装" }).click();
          const result = page.getByTestId("sync-result");
          await result.getByTestId("import-counts").filter({ hasText: "成功 4 · 跳过 0 · 失败 0" }).waitFor();
          await pkg.getByText("已是最新").waitFor();
          await page.getByTestId("local-versions").getByText(/市场团队包\s*1\.0\.0/).waitFor();
          await s.shot("installed");

          // The market offers a newer version: the check finds it, a batch sync installs it.
          commit(marketDir, "main", { "marketplace.json": marketplace("1.1.0", daemon.url("team-repo")) });
          await page.getByRole("button", { name: "检查更新" }).click();
          await page.getByTestId("update-check").getByText("可更新：市场团队包（1.0.0 → 1.1.0）").waitFor();
          await pkg.getByText("有更新").waitFor();
          await pkg.getByLabel("选择“市场团队包”").check();
          // Held at the browser until the page has shown it running: a double
          // click sends one request.
          let release;
          const held = new Promise((r) => (release = r));
          let requests = 0;
          await page.route("**/api/v1/team-package-sync/sync-batch", async (route) => {
            requests++;
            await held;
            await route.continue();
          });
          await page.getByRole("button", { name: "同步所选（1）" }).dblclick();
          await page.getByRole("status").filter({ hasText: "正在同步 1 个包" }).waitFor();
          assert.ok(await pkg.getByRole("button", { name: "同步" }).isDisabled());
          release();
          await page.getByTestId("batch-sync-result").getByText("批量同步：成功 1 · 失败 0").waitFor();
          await page.unroute("**/api/v1/team-package-sync/sync-batch");
          assert.equal(requests, 1);
          await pkg.getByText("已是最新").waitFor();
          await page.getByTestId("local-versions").getByText(/市场团队包\s*1\.1\.0/).waitFor();
        } finally {
          daemon.stop();
        }
      },
    ],
    [
      "config-generation",
      async () => {
        const page = s.page;
        await page.goto(`${s.base}/agents`);
        const panel = page.getByTestId("config-gen");
        const reviewer = panel.getByRole("row").filter({ hasText: "市场审阅员" });
        await reviewer.getByRole("button", { name: "预览配置" }).click();
        await panel.getByTestId("config-preview").getByText("规约（1）：code-style").waitFor();

        await reviewer.getByRole("button", { name: "生成配置" }).click();
        const result = panel.getByTestId("config-result");
        await result.getByText("技能 1 · 命令 0 · 子代理 0 · 规约 1 · 配置包 0").waitFor();
        const configPath = (await result.getByTestId("config-path").innerText()).trim();
        assert.equal(fs.readFileSync(path.join(configPath, "rules", "code-style.md"), "utf8"), "# 代码风格\n\n函数短小。\n");
        assert.equal(fs.readFileSync(path.join(configPath, "skills", "review-checklist", "SKILL.md"), "utf8"), SKILL_TEXT);

        await panel.getByLabel("批量生成：市场审阅员", { exact: true }).check();
        await panel.getByLabel("批量生成：Developer", { exact: true }).check();
        await panel.getByRole("button", { name: "批量生成（2）" }).click();
        const batch = panel.getByTestId("config-batch-result");
        await batch.getByText("批量生成：共 2 · 成功 2 · 失败 0").waitFor();
        await batch.getByText(/市场审阅员：技能 1 · 命令 0 · 子代理 0 · 规约 1/).waitFor();
      },
    ],
    [
      "project-config-sync",
      async () => {
        const page = s.page;
        await page.goto(s.base);
        await page.getByRole("link", { name: "演示项目" }).click();
        const sync = page.getByTestId("config-sync");
        await sync.getByRole("button", { name: "同步配置" }).click();
        // The catalogue's other-skill is a row without a folder: the sync
        // says it did not reach the project rather than "成功".
        const dir = s.projectDir.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
        await sync.getByText(new RegExp(`配置同步未完成: 1 个技能复制失败：技能 2 个 → ${dir}`)).waitFor();
        await sync.getByText("复制失败：other-skill").waitFor();
        assert.equal(fs.readFileSync(path.join(s.projectDir, ".claude", "skills", "review-checklist", "SKILL.md"), "utf8"), SKILL_TEXT);
      },
    ],
    [
      "asset-package",
      async () => {
        const page = s.page;
        await page.goto(`${s.base}/packages`);
        const pick = page.getByTestId("asset-export");
        await pick.getByLabel("review-checklist", { exact: true }).check();
        await pick.getByLabel("code-style", { exact: true }).check();
        const [download] = await Promise.all([page.waitForEvent("download"), pick.getByRole("button", { name: "导出所选（2）" }).click()]);
        assert.match(download.suggestedFilename(), /^asset-\d{8}-\d{6}\.zip$/);
        await download.saveAs(assetZip);

        await page.getByLabel("包类型").selectOption("asset");
        await page.getByLabel("包文件（.zip）").setInputFiles(assetZip);
        await page.getByRole("button", { name: "预览" }).click();
        const preview = page.getByTestId("package-preview");
        await preview.getByRole("row").filter({ hasText: "review-checklist" }).getByText("已存在").waitFor();
        assert.equal(await preview.getByRole("row").count(), 3);
        // One choice changed by hand: the rule is replaced, the skill kept.
        await page.getByLabel("规约“code-style”的操作").selectOption("overwrite");
        await page.getByRole("button", { name: "确认导入" }).click();
        await counts().filter({ hasText: "成功 1 · 跳过 1 · 失败 0" }).waitFor();
        await detail("规约", "code-style").getByText("成功", { exact: true }).waitFor();
        await detail("技能", "review-checklist").getByText("用户选择跳过").waitFor();
        assert.equal(fs.readFileSync(path.join(s.root, "data", "agent-assets", "rules", "code-style.md"), "utf8"), "# 代码风格\n\n函数短小。\n");
      },
    ],
  ];
}
