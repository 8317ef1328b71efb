// The installer page in Debian's Chromium, driven by playwright-core: the
// built dist/ served over loopback with the shell's policy header, and a fake
// window.__ORBANA__ that answers from the command contract (harness.mjs).
// Each scenario gets a fresh browser context in one shared browser; a page
// error, a policy violation or a call outside the contract fails it. Each
// leaves a screenshot in ARTIFACT_DIR.
//
// Needs ORBANA_SOURCE_DIR (or runs from the source tree) and a built
// installer/page/dist; ONLY=<substring> runs the matching scenarios.
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { createRequire } from "node:module";
import { FakeBridge, deferred, reject, serveDist } from "./harness.mjs";

const SRC = process.env.ORBANA_SOURCE_DIR ?? path.resolve(path.dirname(new URL(import.meta.url).pathname), "../..");
const PAGE_DIR = path.join(SRC, "installer", "page");
const ARTIFACTS = process.env.ARTIFACT_DIR ?? path.join(os.tmpdir(), "orbana-installer-page-screenshots");
const CHROMIUM = process.env.CHROMIUM_BIN ?? "/usr/bin/chromium";
const require = createRequire(path.join(PAGE_DIR, "package.json"));
const { chromium } = require("playwright-core");
const contract = JSON.parse(fs.readFileSync(path.join(SRC, "installer", "contract", "commands.json"), "utf8"));

// Every wait ends as soon as its condition holds; the bounds only stop a
// stuck page, and leave room for a heavily loaded machine. The watchdog
// bounds each stretch of the run (the browser's start, one scenario), so a
// slow machine running many scenarios never trips it while a stuck one
// still ends the run.
const WAIT_MS = 60_000;
const STRETCH_MS = 150_000;

const WINDOWS = { os: "windows", defaultInstallDir: "C:\\Program Files\\Orbana", sep: "\\" };
const LINUX = { os: "linux", defaultInstallDir: "/home/user/Orbana", sep: "/" };
const NONE = { installed: false, installDir: null, version: null, hasData: null };
const AT_D = { installed: true, installDir: "D:\\Apps\\Orbana", version: "1.2.0", hasData: true };
const DEPS = (over = {}) =>
  [
    { key: "node", name: "Node.js", installed: true, version: "v20.19.0" },
    { key: "git", name: "Git", installed: false, version: null },
    { key: "claude", name: "Claude CLI", installed: true, version: "2.0.1" },
    { key: "opencode", name: "OpenCode", installed: false, version: null },
  ].map((d) => ({ ...d, ...(over[d.key] ?? {}) }));

let watchdog = null;
const watch = (what) => {
  clearTimeout(watchdog);
  watchdog = setTimeout(() => {
    console.error(`${what} did not finish within ${STRETCH_MS / 1000} s`);
    process.exit(1);
  }, STRETCH_MS);
};

let browser;
let site;
const scenarios = [];
const scenario = (name, opts, body) => scenarios.push({ name, opts, body });

// ---- helpers ----------------------------------------------------------------

const until = async (what, fn) => {
  const end = Date.now() + WAIT_MS;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
};
const text = (page, t) => page.getByText(t, { exact: true });
// A button by its text; an icon inside adds its own name in front.
const escapeRe = (t) => t.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
const button = (page, name) => page.getByRole("button", { name: new RegExp(`(^|\\s)${escapeRe(name)}$`) });
const visible = (loc) => loc.waitFor({ state: "visible", timeout: WAIT_MS });
const gone = (loc) => loc.waitFor({ state: "detached", timeout: WAIT_MS });
const stepItems = (page) =>
  page.locator(".step-item").evaluateAll((els) =>
    els.map((e) => [e.querySelector(".step-label").textContent, e.querySelector(".step-number").textContent, e.className]),
  );
const footer = (page) => page.locator(".footer-buttons button").allInnerTexts();
const field = (page, label) => page.getByLabel(label, { exact: true });
const notice = (page, t) => visible(page.locator(".ant-message").getByText(t, { exact: true }));
// A picture of the view on screen, to look at; named after the view.
const shot = (page, name) => page.screenshot({ path: path.join(ARTIFACTS, `view-${name}.png`) });
const rowStatus = (page, step) => page.locator(`[data-step="${step}"]`).getAttribute("data-status");

const CLOCK_START = Date.parse("2026-12-15T01:00:00Z");
let current = null; // the scenario's fake, page and context

// Scenarios share one context, so the browser compiles the page's script
// once; one that moves the clock gets its own, as the clock is per context.
let shared = null;
const newContext = async () => {
  const context = await browser.newContext({ viewport: { width: 900, height: 650 } });
  context.setDefaultTimeout(WAIT_MS);
  return context;
};

async function openPage(fake, { clock } = {}) {
  const context = clock ? await newContext() : (shared ??= await newContext());
  const page = await context.newPage();
  current = { fake, page, context, own: !!clock };
  // Time stands still until a scenario moves it with runFor. The installed
  // clock runs in real time until paused, and the page is not loaded yet, so
  // the pause lies an hour ahead: a loaded machine cannot overtake it.
  if (clock) {
    await page.clock.install({ time: CLOCK_START });
    await page.clock.pauseAt(CLOCK_START + 3_600_000);
  }
  await fake.attach(page);
  await page.goto(site.url);
  return { page, context };
}

// Fresh wizard at step 1 with the calls of a Windows machine without a copy.
function freshFake(platform = WINDOWS) {
  return new FakeBridge(contract, platform).on("is_launcher_mode", false).on("check_installed", NONE);
}

// ---- routing and frame --------------------------------------------------------

scenario("routing: no entry opens the fresh wizard", {}, async () => {
  const fake = freshFake();
  const held = deferred();
  fake.on("is_launcher_mode", () => held.promise);
  fake.on("window_maximize", reject("maximize refused"));
  const { page } = await openPage(fake);
  await visible(text(page, "检测安装环境..."));
  await shot(page, "checking");
  assert.equal(await page.locator(".title-bar").count(), 0, "no title bar while checking");
  held.resolve(false);
  await visible(text(page, "欢迎使用 Orbana 多智能体协作平台"));
  assert.equal(await page.locator(".title-bar-title").innerText(), "Orbana Setup");
  assert.deepEqual(await stepItems(page), [
    ["欢迎", "1", "step-item active"],
    ["目录选择", "2", "step-item"],
    ["智能体检测", "3", "step-item"],
    ["系统配置", "4", "step-item"],
  ]);
  assert.deepEqual(await footer(page), ["开始安装"]);
  assert.deepEqual(fake.calls.map((c) => c.name), ["is_launcher_mode", "check_installed"]);
  await shot(page, "welcome-fresh");
  await page.locator(".step-item").nth(2).click();
  assert.deepEqual((await stepItems(page))[0][2], "step-item active", "a click on the step list changes nothing");
  assert.equal(await page.locator("[data-drag-region] > h1.title-bar-title[data-drag-region]").count(), 1);
  assert.equal(await page.locator("[data-drag-region] button, [data-drag-region] .title-bar-controls").count(), 0, "the buttons lie outside the drag region");
  await page.locator(".title-bar-btn.minimize").click();
  await page.locator(".title-bar-btn.maximize").click();
  await until("the maximize failure in the console", () =>
    fake.console.some((m) => m.type === "error" && m.text.startsWith("Failed to maximize:")),
  );
  await page.locator(".title-bar-btn.close").click();
  assert.deepEqual(fake.calls.slice(2).map((c) => c.name), ["window_minimize", "window_maximize", "window_close"]);
  await button(page, "开始安装").click();
  await visible(text(page, "选择安装位置"));
  assert.equal(await field(page, "安装目录").inputValue(), "C:\\Program Files\\Orbana");
  await until("the disk query for C:", () => fake.callsOf("get_disk_space").length === 1);
  assert.deepEqual(fake.callsOf("get_disk_space")[0].args, { path: "C:" });
});

for (const [name, setup, want] of [
  ["an entry without a location", (f) => f.on("check_installed", { ...AT_D, installDir: null }), "fresh"],
  ["is_launcher_mode failing", (f) => f.on("is_launcher_mode", beyond("boom")), "fresh"],
  ["check_installed failing", (f) => f.on("check_installed", beyond("boom")), "fresh"],
  ["Launcher mode", (f) => f.on("is_launcher_mode", true).on("get_service_status", { status: "stopped" }), "launcher"],
]) {
  scenario(`routing: ${name}`, {}, async () => {
    const fake = freshFake();
    setup(fake);
    const { page } = await openPage(fake);
    if (want === "fresh") {
      await visible(text(page, "欢迎使用 Orbana 多智能体协作平台"));
      assert.deepEqual(await footer(page), ["开始安装"]);
    } else {
      await visible(text(page, "多智能体协作平台"));
      assert.equal(await page.locator(".title-bar-title").innerText(), "Orbana");
      assert.equal(await page.locator(".step-nav").count(), 0);
      assert.deepEqual(fake.calls.slice(0, 2).map((c) => c.name), ["is_launcher_mode", "check_installed"]);
    }
  });
}

scenario("routing: upgrade of D:\\Apps\\Orbana", {}, async () => {
  const fake = freshFake().on("check_installed", AT_D).on("read_existing_config", { success: true, config: [8080, 8080] });
  const { page } = await openPage(fake);
  await visible(text(page, "Orbana 已安装"));
  await visible(text(page, "版本：1.2.0"));
  await shot(page, "select-action");
  assert.equal(await page.locator(".step-nav").count(), 0);
  await page.getByTestId("card-upgrade").click();
  await visible(text(page, "检测到已安装的 Orbana"));
  assert.equal(await page.locator(".code-box").innerText(), "D:\\Apps\\Orbana");
  await shot(page, "welcome-upgrade");
  assert.deepEqual((await stepItems(page)).map((s) => s[0]), ["欢迎", "智能体检测", "系统配置"]);
  await button(page, "开始升级").click();
  await visible(text(page, "检查运行所需的依赖环境"));
  assert.deepEqual(await stepItems(page), [
    ["欢迎", "✓", "step-item completed"],
    ["智能体检测", "2", "step-item active"],
    ["系统配置", "3", "step-item"],
  ]);
  assert.deepEqual(await footer(page), ["下一步"]);
  await button(page, "下一步").click();
  await visible(text(page, "配置已合并"));
  assert.deepEqual(fake.callsOf("read_existing_config")[0].args, { installDir: "D:\\Apps\\Orbana" });
  assert.deepEqual(await footer(page), ["上一步", "升级"]);
  await visible(text(page, "升级时将自动合并您的配置与新模板（您的值优先）"));
  await shot(page, "system-config-upgrade");
  assert.equal(await field(page, "服务端口").inputValue(), "8080");
  assert.equal(await page.locator(".ant-message-notice").count(), 0, "an upgrade loads without a notification");
  await until("a preview for 8080", () => fake.callsOf("generate_config_preview").some((c) => c.args.serverPort === 8080));
  await field(page, "服务端口").fill("9090");
  await gone(text(page, "配置已合并"));
  await visible(text(page, "以下是将生成的完整配置文件内容"));
  await button(page, "上一步").click();
  await visible(text(page, "检查运行所需的依赖环境"));
});

scenario("routing: reinstall of D:\\Apps\\Orbana", {}, async () => {
  const fake = freshFake().on("check_installed", AT_D).on("read_existing_config", { success: false, error: "IO error" });
  const { page } = await openPage(fake);
  await page.getByTestId("card-reinstall").click();
  assert.equal((await stepItems(page)).length, 4);
  await button(page, "开始重新安装").click();
  await visible(text(page, "原安装路径：D:\\Apps\\Orbana"));
  await visible(text(page, "保持原目录将覆盖安装程序文件。"));
  await visible(text(page, "将保留现有 data 目录中的所有用户数据"));
  for (const dir of ["D:\\Apps\\Orbana2", "d:\\apps\\orbana"]) {
    await field(page, "安装目录").fill(dir);
    await visible(text(page, "您选择了新的安装目录，原目录的程序文件将被删除。"));
    await visible(text(page, "数据将从原目录迁移到新目录"));
    await shot(page, "directory-reinstall");
  }
  await button(page, "下一步").click();
  await visible(text(page, "检查运行所需的依赖环境"));
  await button(page, "上一步").click();
  await visible(text(page, "保持原目录将覆盖安装程序文件。"));
  assert.equal(await field(page, "安装目录").inputValue(), "D:\\Apps\\Orbana");
  await button(page, "下一步").click();
  await button(page, "下一步").click();
  await visible(page.getByRole("heading", { name: "系统配置" }));
  assert.deepEqual(await footer(page), ["上一步", "重新安装"]);
});

scenario("reinstall keeping the data into a new folder starts from the installed configuration", {}, async () => {
  // The installed copy's configuration has port 8080; the new folder has none.
  const fake = freshFake()
    .on("check_installed", AT_D)
    .on("read_existing_config", ({ installDir }) =>
      installDir === "D:\\Apps\\Orbana" ? { success: true, config: [8080, 8080] } : { success: false, error: "IO error" })
    .on("generate_config_preview", ({ serverPort }) => ({ success: true, yaml: `port: ${serverPort}` }));
  const held = deferred();
  fake.on("start_installation", () => held.promise);
  const { page } = await openPage(fake);
  await page.getByTestId("card-reinstall").click();
  await button(page, "开始重新安装").click();
  await field(page, "安装目录").fill("E:\\Orbana");
  await button(page, "下一步").click();
  await button(page, "下一步").click();
  const preview = page.getByTestId("config-preview");
  await until("the 8080 preview", async () => (await preview.innerText()) === "port: 8080");
  assert.equal(await field(page, "服务端口").inputValue(), "8080");
  assert.ok(fake.callsOf("read_existing_config").every((c) => c.args.installDir === "D:\\Apps\\Orbana"));
  await button(page, "重新安装").click();
  await until("the installation call", () => fake.callsOf("start_installation").length === 1);
  const { config } = fake.callsOf("start_installation")[0].args;
  assert.equal(config.installDir, "E:\\Orbana");
  assert.equal(config.keepData, true);
  assert.equal(config.serverPort, 8080);
  assert.equal(config.configYaml, "port: 8080");
  held.resolve({ success: true, dbChanges: [] });
});

// ---- wizard steps -------------------------------------------------------------

scenario("wizard: drive texts and the folder picker", {}, async () => {
  const GiB = 1024 ** 3;
  const fake = freshFake()
    .on("get_disk_space", ({ path: p }) => (p === "C:" ? { free: 0, total: 0 } : { free: 1.5 * GiB, total: 10 * GiB }))
    .on("select_directory", ({ defaultPath }) => (defaultPath === "D:\\x" ? reject("picker failed") : defaultPath === "E:\\y" ? null : "E:\\Picked"));
  const { page } = await openPage(fake);
  await button(page, "开始安装").click();
  const free = page.getByTestId("free-space");
  await until("C: with 0 free", async () => (await free.innerText()) === "可用空间：未知" && fake.callsOf("get_disk_space").length === 1);
  await field(page, "安装目录").fill("d:/apps/orbana");
  await until("1.5 GB", async () => (await free.innerText()) === "可用空间：1.5 GB");
  await shot(page, "directory");
  assert.deepEqual(fake.callsOf("get_disk_space").at(-1).args, { path: "D:" });
  for (const dir of ["apps\\orbana", "\\\\server\\share\\orbana", ""]) {
    const before = fake.callsOf("get_disk_space").length;
    await field(page, "安装目录").fill(dir);
    await until(`未知 for ${dir}`, async () => (await free.innerText()) === "可用空间：未知");
    assert.equal(fake.callsOf("get_disk_space").length, before, `no disk query for ${JSON.stringify(dir)}`);
    assert.deepEqual(await footer(page), ["上一步", "下一步"]);
  }
  await field(page, "安装目录").fill("C:\\Orbana");
  await button(page, "浏览...").click();
  await until("the picked folder", async () => (await field(page, "安装目录").inputValue()) === "E:\\Picked");
  assert.deepEqual(fake.callsOf("select_directory")[0].args, { defaultPath: "C:\\Orbana" });
  await field(page, "安装目录").fill("E:\\y");
  await button(page, "浏览...").click();
  await field(page, "安装目录").fill("D:\\x");
  await button(page, "浏览...").click();
  await until("the picker failure", () => fake.console.some((m) => m.text.startsWith("Failed to select directory:")));
  assert.equal(await field(page, "安装目录").inputValue(), "D:\\x");
  assert.equal(fake.callsOf("select_directory").length, 3);
});

scenario("wizard: Linux folders", { platform: LINUX }, async () => {
  const fake = freshFake(LINUX).on("get_disk_space", { free: 2 * 1024 ** 3, total: 0 });
  const { page } = await openPage(fake);
  await button(page, "开始安装").click();
  assert.equal(await field(page, "安装目录").inputValue(), "/home/user/Orbana");
  await until("2.0 GB", async () => (await page.getByTestId("free-space").innerText()) === "可用空间：2.0 GB");
  assert.deepEqual(fake.callsOf("get_disk_space")[0].args, { path: "/home/user/Orbana" });
  await field(page, "安装目录").fill("relative/Orbana");
  await until("未知", async () => (await page.getByTestId("free-space").innerText()) === "可用空间：未知");
  assert.equal(fake.callsOf("get_disk_space").length, 1);
});

scenario("wizard: tools fail, install and probe again", {}, async () => {
  let probes = 0;
  const fake = freshFake()
    .on("check_all_dependencies", () => (++probes === 1 ? DEPS() : DEPS({ git: { installed: true, version: "git 2.39" }, opencode: { installed: true, version: "0.5.0" } })))
    .on("install_dependency", ({ key }) => (key === "opencode" ? { success: true } : reject(`Dependency not found: ${key}`)));
  const { page } = await openPage(fake);
  await button(page, "开始安装").click();
  await button(page, "下一步").click();
  const row = (name) => page.locator("tr", { has: text(page, name) });
  await visible(row("Git").getByRole("button", { name: "安装" }));
  assert.equal(await row("OpenCode").locator("td").nth(2).innerText(), "-");
  await row("Git").getByRole("button", { name: "安装" }).click();
  await notice(page, "git 安装失败");
  assert.equal(probes, 1, "a failed install probes nothing");
  await shot(page, "agent-check");
  await row("OpenCode").getByRole("button", { name: "安装" }).click();
  await notice(page, "opencode 安装成功");
  await until("the second probe", () => probes === 2);
  await until("four ✓ tags", async () => (await page.locator("td .ant-tag", { hasText: "✓" }).count()) === 4);
  assert.equal(await button(page, "安装").count(), 0);
  assert.deepEqual(fake.callsOf("install_dependency").map((c) => c.args), [{ key: "git" }, { key: "opencode" }]);
  await button(page, "重新检查").click();
  await until("a third probe", () => probes === 3);
});

async function toConfigStep(page) {
  await button(page, "开始安装").click();
  await button(page, "下一步").click();
  await button(page, "下一步").click();
  await visible(page.getByRole("heading", { name: "系统配置" }));
}

scenario("wizard: a fresh folder without configuration, then the editor", {}, async () => {
  const fake = freshFake()
    .on("read_existing_config", { success: false, error: "IO error: read config: missing" })
    .on("generate_config_preview", ({ serverPort }) => ({ success: true, yaml: `server:\n  port: ${serverPort}\n` }));
  const { page } = await openPage(fake);
  await toConfigStep(page);
  const preview = page.getByTestId("config-preview");
  await until("the 26305 preview", async () => (await preview.innerText()).trimEnd() === "server:\n  port: 26305");
  assert.deepEqual(fake.callsOf("generate_config_preview")[0].args, {
    installDir: "C:\\Program Files\\Orbana",
    database: { type: "sqlite" },
    serverPort: 26305,
  });
  assert.equal(await field(page, "服务端口").inputValue(), "26305");
  assert.equal(await page.locator(".ant-message-notice").count(), 0);
  await button(page, "编辑").click();
  const editor = field(page, "配置内容");
  await editor.fill("   ");
  await button(page, "保存").click();
  await visible(text(page, "配置不能为空"));
  await shot(page, "system-config-editor");
  await visible(editor);
  await editor.fill("server:\n  port: 1234\n");
  await gone(text(page, "配置不能为空"));
  const previews = fake.callsOf("generate_config_preview").length;
  await field(page, "服务端口").fill("7000");
  await button(page, "保存").click();
  await notice(page, "配置已更新");
  assert.equal((await preview.innerText()).trimEnd(), "server:\n  port: 1234");
  assert.equal(fake.callsOf("generate_config_preview").length, previews, "no preview while the editor is open");
  await button(page, "编辑").click();
  await button(page, "取消").click();
  await until("the template again", async () => (await preview.innerText()).trimEnd() === "server:\n  port: 7000");
  await field(page, "服务端口").fill("");
  await until("26305 on a cleared field", () => fake.callsOf("generate_config_preview").at(-1).args.serverPort === 26305);
});

scenario("wizard: existing port 8080 and a port out of range", {}, async () => {
  const fake = freshFake()
    .on("read_existing_config", { success: true, config: [8080, 8080] })
    .on("generate_config_preview", ({ serverPort }) => ({ success: true, yaml: `port: ${serverPort}` }));
  const held = deferred();
  fake.on("start_installation", () => held.promise);
  const { page } = await openPage(fake);
  await toConfigStep(page);
  await notice(page, "已加载该目录下的现有配置");
  assert.equal(await field(page, "服务端口").inputValue(), "8080");
  const preview = page.getByTestId("config-preview");
  await until("the 8080 preview", async () => (await preview.innerText()) === "port: 8080");
  assert.equal(await page.getByText("配置已合并").count(), 0, "the merged mark belongs to upgrades");
  // Out of range: the rejected preview is the only sign; nothing is disabled.
  for (const bad of ["70000", "-5"]) {
    const before = fake.callsOf("generate_config_preview").length;
    await field(page, "服务端口").fill(bad);
    await until(`the rejected preview for ${bad}`, async () =>
      fake.callsOf("generate_config_preview").length > before &&
      (await preview.innerText()) === "# 配置加载失败\n# 错误: 未知错误");
    assert.equal(await button(page, "安装").isDisabled(), false, `安装 stays usable with ${bad}`);
    assert.equal(await field(page, "服务端口").isDisabled(), false);
  }
  await field(page, "服务端口").fill("8081x");
  await until("the 8081 preview", async () => (await preview.innerText()) === "port: 8081");
  await field(page, "服务端口").fill("70000");
  await until("the rejected preview again", async () => (await preview.innerText()).startsWith("# 配置加载失败"));
  await field(page, "服务端口").fill("8082");
  await until("the 8082 preview", async () => (await preview.innerText()) === "port: 8082");
  await page.locator(".collapsible-header", { hasText: "服务配置" }).click();
  assert.equal(await field(page, "服务端口").count(), 0, "a folded section has no body");
  await page.locator(".collapsible-header", { hasText: "服务配置" }).click();
  assert.equal(await field(page, "服务端口").inputValue(), "8082", "folding loses nothing");
  await button(page, "安装").click();
  await until("the installation call", () => fake.callsOf("start_installation").length === 1);
  const { config } = fake.callsOf("start_installation")[0].args;
  assert.equal(config.serverPort, 8082);
  assert.equal(config.configYaml, "port: 8082");
  held.resolve({ success: true, dbChanges: [] });
});

// ---- installation progress -----------------------------------------------------

const FRESH_RUN = [
  ["prepare", "running", 0, "检查磁盘空间..."],
  ["prepare", "running", 10, "准备升级..."],
  ["prepare", "success", 20, "准备完成"],
  ["copy", "running", 30, "复制应用文件..."],
  ["copy", "success", 50, "文件复制完成"],
  ["launcher", "running", 50],
  ["launcher", "success", 60],
  ["dbcheck", "running", 60],
  ["dbcheck", "success", 65, "数据库检查完成", "发现 0 个版本需要迁移"],
  ["migration", "success", 70, "无需数据库迁移", "首次安装或未发现数据库变更"],
  ["config", "running", 75],
  ["config", "success", 85],
  ["shortcut", "running", 85],
  ["shortcut", "success", 95],
  ["registry", "running", 95],
  ["registry", "success", 98, "注册表已写入"],
  ["complete", "success", 100, "安装完成"],
];
// A rejection of a command that never fails by itself: the bridge can still fail the call.
function beyond(textOf) {
  const r = reject(textOf);
  r.beyondContract = true;
  return r;
}

const event = ([step, status, progress, message, details]) => ({ step, status, progress, message, details });

scenario("installing: a fresh run to the end", { clock: true }, async () => {
  const fake = freshFake().on("read_existing_config", { success: false }).on("get_version", "2.1.0");
  const held = deferred();
  fake.on("start_installation", () => held.promise);
  const { page } = await openPage(fake, { clock: true });
  await toConfigStep(page);
  await until("a preview", () => fake.callsOf("generate_config_preview").length > 0);
  await button(page, "安装").click();
  await visible(text(page, "正在安装..."));
  await until("the installation call", () => fake.callsOf("start_installation").length === 1);
  assert.deepEqual(fake.callsOf("start_installation")[0].args, {
    config: {
      installDir: "C:\\Program Files\\Orbana",
      installMode: "install",
      installType: "fresh",
      keepData: true,
      database: { type: "sqlite" },
      serverPort: 26305,
      createShortcut: true,
      newVersion: "2.1.0",
      configYaml: "server:\n  port: 26305\n",
    },
  });
  await visible(text(page, "事件监听器: ✓ 已就绪"));
  await fake.emit("install-progress", event(FRESH_RUN[0]));
  await page.clock.runFor(500);
  await fake.emit("install-progress", event(FRESH_RUN[1]));
  await visible(text(page, "准备升级..."));
  assert.equal(await rowStatus(page, "prepare"), "running");
  await page.clock.runFor(1800);
  await fake.emit("install-progress", event(FRESH_RUN[2]));
  await visible(text(page, "收到进度事件: 3 个"));
  await visible(text(page, "事件列表: prepare:running, prepare:running, prepare:success"));
  await page.locator('[data-step="prepare"] .progress-row-header').click();
  await visible(text(page, "耗时：2.3s"));
  await shot(page, "installing-running");
  await visible(text(page, "检查磁盘空间"));
  await fake.emit("install-progress", event(FRESH_RUN[3]));
  assert.deepEqual(
    await page.locator("[data-step]").evaluateAll((els) => els.map((e) => e.dataset.status)),
    ["success", "running", "pending", "pending", "pending", "pending", "pending", "pending"],
  );
  await visible(page.locator('[data-step="copy"]').getByText("进行中", { exact: true }));
  await visible(page.locator('[data-step="launcher"]').getByText("等待中", { exact: true }));
  for (const e of FRESH_RUN.slice(4, 10)) await fake.emit("install-progress", event(e));
  await page.locator('[data-step="migration"] .progress-row-header').click();
  await visible(text(page, "执行数据库初始化脚本"));
  await visible(text(page, "首次安装或未发现数据库变更"));
  assert.equal(await page.locator('[data-step="migration"]').getByText(/^耗时：/).count(), 0, "no duration without a start");
  for (const e of FRESH_RUN.slice(10)) await fake.emit("install-progress", event(e));
  await visible(text(page, "安装完成"));
  await visible(text(page, "8 / 8 步骤"));
  await shot(page, "installing-complete");
  await visible(text(page, "安装成功"));
  await visible(text(page, "安装目录：C:\\Program Files\\Orbana"));
  await visible(text(page, '请点击"完成"关闭安装程序，然后通过桌面快捷方式启动 Orbana。'));
  assert.equal(await page.getByTestId("start-status").count(), 0);
  held.resolve({ success: true, dbChanges: [] });
  await button(page, "完成").click();
  await visible(text(page, "Orbana 已成功安装到您的计算机"));
  await visible(text(page, "安装位置: C:\\Program Files\\Orbana"));
  await shot(page, "complete");
  await button(page, "关闭安装程序").click();
  await until("window_close", () => fake.callsOf("window_close").length === 1);
  assert.equal(fake.callsOf("start_installation").length, 1);
});

scenario("installing: a reinstall fails in copy, the retry fails too", {}, async () => {
  const fake = freshFake()
    .on("check_installed", AT_D)
    .on("read_existing_config", { success: false })
    .on("get_version", reject("no version file"));
  const runs = [];
  fake.on("start_installation", () => {
    const d = deferred();
    runs.push(d);
    return d.promise;
  });
  const { page } = await openPage(fake);
  await page.getByTestId("card-reinstall").click();
  await button(page, "开始重新安装").click();
  await field(page, "安装目录").fill("E:\\New");
  await button(page, "下一步").click();
  await button(page, "下一步").click();
  await button(page, "重新安装").click();
  await until("the first run", () => runs.length === 1);
  const { config } = fake.callsOf("start_installation")[0].args;
  assert.equal(config.newVersion, "1.0.0");
  assert.equal(config.installMode, "reinstall");
  assert.equal(config.oldInstallDir, "D:\\Apps\\Orbana");
  assert.equal(config.installDir, "E:\\New");
  assert.ok(fake.console.some((m) => m.text.startsWith("[Installing] Failed to get version:")));
  for (const step of ["prepare", "uninstall", "migratedata"]) {
    await fake.emit("install-progress", { step, status: "success", progress: 20 });
  }
  await fake.emit("install-progress", { step: "copy", status: "running", progress: 30, message: "复制应用文件..." });
  runs[0].resolve(reject("Installation failed: copy failed"));
  await visible(text(page, "重新安装失败"));
  await visible(page.getByTestId("install-error").getByText("Installation failed: copy failed"));
  await notice(page, "Installation failed: copy failed");
  await visible(page.locator(".ant-alert-error").getByText("安装失败", { exact: true }));
  assert.equal(await rowStatus(page, "copy"), "running");
  assert.equal(await page.getByTestId("overall").count(), 0);
  assert.deepEqual(await page.locator("main button").allInnerTexts(), ["关闭", "重试"]);
  await shot(page, "installing-failed");
  await button(page, "关闭").click();
  assert.equal(await page.evaluate(() => window.__closeRequests), 1);
  assert.equal(fake.callsOf("window_close").length, 0, "关闭 asks the document, not window_close");
  await button(page, "重试").click();
  await until("the retry", () => runs.length === 2);
  await visible(text(page, "正在重新安装..."));
  for (const step of ["prepare", "uninstall", "migratedata"]) assert.equal(await rowStatus(page, step), "success");
  runs[1].resolve(reject("Installation failed: again"));
  await visible(page.getByTestId("install-error").getByText("安装过程出错", { exact: true }));
  assert.equal(await page.locator(".ant-message").getByText("Installation failed: again").count(), 0);
  assert.equal(fake.callsOf("start_installation").length, 2);
  assert.equal(await fake.listenerCount("install-progress"), 1);
});

// ---- launcher ---------------------------------------------------------------------

const INSTANCES = [
  { invocationId: "a", agentName: "coder", projectName: "demo", threadTitle: "Fix login", startedAt: "x", runningDurationSeconds: 300 },
  { invocationId: "b", agentName: "tester", projectName: "shop", threadTitle: "Add cart", startedAt: "y", runningDurationSeconds: 7500 },
];

scenario("launcher: refresh every 5 s, two instances, a failing agent list", { clock: true }, async () => {
  let agents = { instances: INSTANCES };
  const fake = freshFake()
    .on("is_launcher_mode", true)
    .on("get_install_dir", null)
    .on("check_installed", { ...AT_D, installDir: null })
    .on("get_service_status", { status: "running" })
    .on("get_running_agents", () => agents);
  const { page } = await openPage(fake, { clock: true });
  await visible(text(page, "有2个Agent实例正在运行，请在Web控制台手动停止后才能停止服务"));
  await visible(text(page, "2小时5分钟"));
  await visible(text(page, "5分钟"));
  await shot(page, "launcher-two-instances");
  assert.equal(await page.locator(".ant-table-tbody tr.ant-table-row").count(), 2);
  assert.equal(await button(page, "停止服务").isDisabled(), true);
  assert.equal(await button(page, "打开控制台").isEnabled(), true);
  await until("未知", async () => (await page.getByTestId("install-dir").innerText()) === "未知");
  assert.equal(fake.callsOf("check_installed").length, 2, "start-up and the folder lookup");
  assert.equal(fake.callsOf("get_service_status").length, 1);
  await page.clock.runFor(4900);
  assert.equal(fake.callsOf("get_service_status").length, 1);
  agents = reject("Network error: timed out");
  await page.clock.runFor(100);
  await until("the second refresh", () => fake.callsOf("get_running_agents").length === 2);
  await visible(text(page, "当前无Agent实例运行"));
  await visible(text(page, "运行中"));
  assert.equal(await button(page, "停止服务").isEnabled(), true);
  assert.ok(fake.console.some((m) => m.text.startsWith("Failed to check status:")));
  fake.on("open_logs", reject("no opener"));
  await button(page, "查看日志").click();
  await until("the open failure", () => fake.console.some((m) => m.text.startsWith("Failed to open logs:")));
  await button(page, "系统配置").click();
  await button(page, "数据目录").click();
  await button(page, "打开控制台").click();
  await until("the open calls", () => ["open_config", "open_data_dir", "open_console"].every((n) => fake.callsOf(n).length === 1));
});

scenario("launcher: a failed start, then a start and a stop", {}, async () => {
  let status = "stopped";
  const fake = freshFake()
    .on("is_launcher_mode", true)
    .on("get_install_dir", "D:\\Apps\\Orbana")
    .on("get_service_status", () => ({ status }))
    .on("get_running_agents", { instances: null })
    .on("start_service", reject("Process error: 服务程序不存在"));
  const { page } = await openPage(fake);
  await visible(text(page, "已停止"));
  assert.equal(await button(page, "打开控制台").isDisabled(), true);
  await until("the folder", async () => (await page.getByTestId("install-dir").innerText()) === "D:\\Apps\\Orbana");
  await button(page, "启动服务").click();
  await notice(page, "启动服务失败");
  await visible(button(page, "启动服务"));
  await visible(text(page, "已停止"));
  const held = deferred();
  fake.on("start_service", () => held.promise.then(() => ((status = "running"), { success: true })));
  await button(page, "启动服务").click();
  await visible(page.getByTestId("service-card").locator(".ant-skeleton"));
  held.resolve();
  await visible(text(page, "运行中"));
  assert.equal(await button(page, "停止服务").isEnabled(), true);
  fake.on("stop_service", () => ((status = "stopped"), { success: true }));
  await button(page, "停止服务").click();
  await visible(button(page, "启动服务"));
  await visible(text(page, "已停止"));
  assert.equal(fake.callsOf("stop_service").length, 1);
});

// ---- choice and uninstall -----------------------------------------------------------

async function toUninstall(page) {
  await visible(text(page, "Orbana 已安装"));
  await page.getByTestId("card-uninstall").getByText("卸载", { exact: true }).click();
  await button(page, "确认卸载").click();
  await visible(text(page, "卸载 Orbana"));
}

const rows = (page) =>
  page.locator("[data-row]").evaluateAll((els) => els.map((e) => [e.dataset.row, e.dataset.status, e.innerText.trim()]));

scenario("uninstall: the pop-over, cancel, and a run that keeps the data", {}, async () => {
  const fake = freshFake().on("check_installed", AT_D);
  const { page } = await openPage(fake);
  await visible(text(page, "Orbana 已安装"));
  await page.getByTestId("card-uninstall").getByText("移除 Orbana 程序").click();
  assert.equal(await page.locator(".ant-popover").count(), 0, "the card outside its heading does nothing");
  await page.getByTestId("card-uninstall").getByText("卸载", { exact: true }).click();
  await visible(text(page, "卸载将删除程序文件，可选择保留用户数据。是否继续？"));
  await shot(page, "uninstall-confirm");
  await button(page.locator(".ant-popover"), "取消").click();
  await page.locator(".ant-popover").waitFor({ state: "hidden", timeout: WAIT_MS });
  await visible(text(page, "Orbana 已安装"));
  assert.deepEqual(fake.calls.map((c) => c.name), ["is_launcher_mode", "check_installed"], "the pop-over's 取消 calls nothing");
  await toUninstall(page);
  await visible(text(page, "勾选后将保留 D:\\Apps\\Orbana\\data 目录"));
  await shot(page, "uninstall-ready");
  await button(page, "取消").click();
  await visible(text(page, "版本：1.2.0"));
  await toUninstall(page);
  const held = deferred();
  fake.on("run_uninstall", () => held.promise);
  await button(page, "开始卸载").click();
  await until("files running", async () => JSON.stringify(await rows(page)).includes('"files","running"'));
  assert.deepEqual((await rows(page)).slice(0, 2), [
    ["stop", "success", "服务已停止"],
    ["files", "running", "正在删除程序文件..."],
  ]);
  assert.equal(await button(page, "取消").isDisabled(), true);
  await shot(page, "uninstall-running");
  held.resolve({ success: true });
  await visible(text(page, "卸载完成"));
  await visible(text(page, "数据目录位于: D:\\Apps\\Orbana\\data"));
  await shot(page, "uninstall-done");
  assert.deepEqual(fake.callsOf("run_uninstall")[0].args, { installDir: "D:\\Apps\\Orbana", keepData: true });
  assert.deepEqual(fake.calls.slice(-3).map((c) => c.name), ["run_uninstall", "clean_registry", "remove_shortcuts"]);
  await button(page, "完成").click();
  await until("window_close", () => fake.callsOf("window_close").length === 1);
});

scenario("uninstall: without the data", {}, async () => {
  const fake = freshFake().on("check_installed", AT_D);
  const { page } = await openPage(fake);
  await toUninstall(page);
  await page.getByText("保留用户数据（配置、日志、数据库等）").click();
  await button(page, "开始卸载").click();
  await visible(text(page, "Orbana 已从您的系统中移除。"));
  assert.equal(await page.getByText("用户数据已保留").count(), 0);
  assert.deepEqual(fake.callsOf("run_uninstall")[0].args, { installDir: "D:\\Apps\\Orbana", keepData: false });
});

for (const [failing, statuses] of [
  ["run_uninstall", ["success", "failed", "pending", "pending"]],
  ["clean_registry", ["success", "success", "failed", "pending"]],
  ["remove_shortcuts", ["success", "success", "success", "failed"]],
]) {
  scenario(`uninstall: ${failing} fails`, {}, async () => {
    const fake = freshFake().on("check_installed", AT_D);
    fake.on(failing, failing === "clean_registry" ? beyond("bridge failed") : reject(`Io error: ${failing}`));
    const { page } = await openPage(fake);
    await toUninstall(page);
    await button(page, "开始卸载").click();
    await visible(page.locator(".ant-alert-error .ant-alert-description").getByText("卸载失败", { exact: true }));
    await visible(page.locator(".ant-alert-error .ant-alert-message").getByText("卸载失败", { exact: true }));
    assert.deepEqual((await rows(page)).map((r) => r[1]), statuses);
    await shot(page, `uninstall-failed-${failing}`);
    if (failing === "run_uninstall") assert.equal((await rows(page))[1][2], "正在删除程序文件...");
    assert.equal(await page.locator(".ant-progress").count(), 0);
    assert.equal(await button(page, "开始卸载").count(), 0);
    assert.equal(await page.getByText("保留用户数据（配置、日志、数据库等）").count(), 0);
    const order = ["run_uninstall", "clean_registry", "remove_shortcuts"];
    assert.deepEqual(fake.calls.filter((c) => order.includes(c.name)).map((c) => c.name), order.slice(0, order.indexOf(failing) + 1));
    await button(page, "关闭").click();
    await toUninstall(page);
    assert.deepEqual((await rows(page)).map((r) => r[1]), ["pending", "pending", "pending", "pending"]);
    await visible(button(page, "开始卸载"));
  });
}

// ---- runner -------------------------------------------------------------------------

async function main() {
  const only = process.env.ONLY;
  watch("the browser's start");
  site = await serveDist(path.join(PAGE_DIR, "dist"));
  browser = await chromium.launch({ executablePath: CHROMIUM, args: ["--no-sandbox"], timeout: STRETCH_MS });
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  let passed = 0;
  let failed = 0;
  for (const s of scenarios) {
    if (only && !s.name.includes(only)) continue;
    const t0 = Date.now();
    watch(`scenario "${s.name}"`);
    current = null;
    try {
      await s.body();
      await current.page.waitForTimeout(50);
      assert.deepEqual(current.fake.faults, [], "faults");
      passed++;
      console.log(`ok   ${s.name} (${Date.now() - t0} ms)`);
    } catch (err) {
      failed++;
      console.log(`FAIL ${s.name}: ${err.stack ?? err}`);
    }
    if (current) {
      const file = s.name.replace(/[^\w]+/g, "-").replace(/^-|-$/g, "");
      await current.page.screenshot({ path: path.join(ARTIFACTS, `${file}.png`) }).catch(() => undefined);
      await (current.own ? current.context.close() : current.page.close());
    }
  }
  watch("closing the browser");
  await browser.close();
  await site.close();
  clearTimeout(watchdog);
  console.log(`${passed} passed, ${failed} failed`);
  process.exit(failed ? 1 : 0);
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
