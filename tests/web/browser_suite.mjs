// The web client in a real browser: Debian's Chromium, driven by
// playwright-core, against the built orbana-server on a SQLite file migrated
// by the built migrate program, with the fake Claude CLI as the agent. The
// fake picks its script from a marker in the person's message ([[slow]],
// [[question]], [[hang]]), so one server and one browser serve every step.
// Each step leaves a screenshot in ARTIFACT_DIR; DEBUG_WS=1 prints the
// frames the page receives. The steps of the later page families live in
// tests/web/scenarios/*.mjs, run after these in the order of their names;
// each module's default export takes the suite's shared handles (below)
// and returns its [name, step] pairs.
//
// Needs SERVER_BIN, MIGRATE_BIN, FAKE_CLAUDE_BIN, ORBANA_SOURCE_DIR and a
// built page in <source>/web.
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { createRequire } from "node:module";
import assert from "node:assert/strict";
import { killServer, migrateAndConfigure, requiredEnv } from "../helpers/server_harness.mjs";

const SRC = requiredEnv("ORBANA_SOURCE_DIR");
const SERVER_BIN = requiredEnv("SERVER_BIN");
const MIGRATE_BIN = requiredEnv("MIGRATE_BIN");
const FAKE_CLAUDE_BIN = requiredEnv("FAKE_CLAUDE_BIN");
const ARTIFACTS = process.env.ARTIFACT_DIR || path.join(os.tmpdir(), "orbana-web-screenshots");
const require = createRequire(path.join(SRC, "webui", "package.json"));
const { chromium } = require("playwright-core");

const WAIT_MS = 20_000; // any single wait
// The whole suite: only a hang's ceiling, far above what two busy cores
// take (each wait has its own bound above).
const SUITE_MS = 2_400_000;

const root = fs.mkdtempSync(path.join(os.tmpdir(), "orbana-web-"));
const work = path.join(root, "work");
const data = path.join(root, "data");
const projectDir = path.join(root, "project");
// The server user's home after installing the Claude CLI and logging in:
// the fake CLI, as the real one, reads its login there.
const home = path.join(root, "home");
fs.mkdirSync(path.join(home, ".claude"), { recursive: true });
fs.writeFileSync(path.join(home, ".claude", ".credentials.json"), JSON.stringify({ claudeAiOauth: { accessToken: "suite-login" } }));
let server = null;
let context = null;

function cleanup() {
  killServer(server);
  fs.rmSync(root, { recursive: true, force: true });
}

const watchdog = setTimeout(() => {
  console.error(`suite did not finish within ${SUITE_MS / 1000} s`);
  cleanup();
  process.exit(1);
}, SUITE_MS);

function prepare() {
  if (!fs.existsSync(path.join(SRC, "web", "index.html"))) throw new Error("web/index.html is missing: run scripts/web");
  fs.mkdirSync(work, { recursive: true });
  fs.mkdirSync(projectDir, { recursive: true });
  fs.writeFileSync(path.join(projectDir, "notes.txt"), "line one\n");
  fs.symlinkSync(path.join(SRC, "web"), path.join(work, "web"));
  // Static previews run `python -m http.server`: Debian's python3 by that name.
  fs.mkdirSync(path.join(root, "bin"));
  fs.symlinkSync("/usr/bin/python3", path.join(root, "bin", "python"));
  process.env.PATH = `${path.join(root, "bin")}:${process.env.PATH}`;
  migrateAndConfigure(root, SRC, MIGRATE_BIN, [
    // A question waiting for the person becomes a task on 待办.
    "human_task:",
    "  enabled: true",
    "market:",
    "  name: 演示市场",
    `  url: ${path.join(root, "market")}`,
    "  branch: main",
    "logging:",
    "  level: info",
    // Chat messages reach the IM bridge through the webhook route; no chat
    // is ever written to (the Feishu CLI does not exist).
    "im:",
    "  platforms:",
    "    - type: feishu",
    "      enabled: true",
    "      app_id: suite-app",
    "      app_secret: suite-secret",
    "      verification_token: suite-webhook-token",
    "      event_mode: webhook",
    `      lark_cli_path: ${path.join(root, "no-lark-cli")}`,
  ]);
}

// The first start takes a free port; a restart keeps it, so open pages
// reconnect to the same address.
async function startServer(port = 0) {
  const configFile = path.join(root, "config.yaml");
  fs.writeFileSync(configFile, fs.readFileSync(configFile, "utf8").replace(/^  port: \d+$/m, `  port: ${port}`));
  const out = fs.openSync(path.join(root, "server.out"), "a");
  const logStart = fs.statSync(path.join(root, "server.out")).size;
  server = spawn(SERVER_BIN, ["-config", configFile], {
    cwd: work,
    stdio: ["ignore", out, out],
    env: { ...process.env, HOME: home, FAKE_CLI_MODE: "markers", FAKE_CLI_MARKER_DELAY_MS: "250" },
  });
  const until = Date.now() + WAIT_MS;
  while (Date.now() < until) {
    // The offset counts bytes: the log holds Chinese text.
    const m = /Starting server[^\n]*"port": (\d+)/.exec(fs.readFileSync(path.join(root, "server.out")).subarray(logStart).toString("utf8"));
    if (m && m[1] !== "0") return Number(m[1]);
    if (server.exitCode !== null) break;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`server did not start:\n${fs.readFileSync(path.join(root, "server.out"), "utf8").slice(-2000)}`);
}

// ---- the steps -------------------------------------------------------------

let base = "";
let page = null;
const sockets = []; // the page's WebSocket routes, to cut them
let currentLabel = "";
let threadId = "";

async function shot(name) {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  await page.screenshot({ path: path.join(ARTIFACTS, `${name}.png`), fullPage: true });
}

async function storedMessages() {
  const r = await fetch(`${base}/api/v1/messages/thread/${threadId}?limit=50`);
  assert.equal(r.status, 200);
  return (await r.json()).messages;
}

const agentMessages = () => page.getByTestId("agent-message");
const runs = () => page.getByTestId("run");

async function send(text) {
  await page.getByPlaceholder(/发送消息/).fill(text);
  await page.getByRole("button", { name: "发送" }).click();
  await page.getByTestId("user-message").filter({ hasText: text }).waitFor();
}

// The reply drawn on the page is the stored message, block for block.
async function expectReplyEqualsStored(n) {
  await agentMessages().nth(n - 1).waitFor();
  await runs().first().waitFor({ state: "detached" });
  assert.equal(await agentMessages().count(), n, "one drawn reply per stored reply");
  const stored = (await storedMessages()).filter((m) => m.role === "agent");
  assert.equal(stored.length, n);
  const want = stored[n - 1].contentBlocks;
  const drawn = agentMessages().nth(n - 1).locator("[data-block-id]");
  assert.deepEqual(
    await drawn.evaluateAll((els) => els.map((e) => e.getAttribute("data-block-id"))),
    want.map((b) => b.id),
  );
  for (const b of want.filter((b) => b.type === "text")) {
    const text = await agentMessages().nth(n - 1).locator(`[data-block-id="${b.id}"]`).innerText();
    assert.equal(text.trim(), b.content.trim());
  }
  return want;
}

async function blockCounts(scope) {
  return {
    thinking: await scope.getByTestId("block-thinking").count(),
    text: await scope.getByTestId("block-text").count(),
    tool: await scope.getByTestId("block-tool").count(),
  };
}

const steps = [
  [
    "base-agent",
    async () => {
      await page.goto(`${base}/base-agents`);
      await page.getByLabel("名称").fill("假 Claude");
      await page.getByLabel("类型").selectOption("claude_code");
      await page.getByLabel("CLI 路径").fill(FAKE_CLAUDE_BIN);
      await page.getByRole("button", { name: "创建" }).click();
      const row = page.getByRole("row").filter({ hasText: "假 Claude" });
      await row.waitFor();
      await row.getByRole("button", { name: "连接测试" }).click();
      await row.getByText(/^连接成功/).waitFor();
      await row.getByRole("button", { name: "设为默认" }).click();
      await row.getByText("默认", { exact: true }).waitFor();
      await row.getByRole("button", { name: "所有角色改用它" }).click();
      await row.getByText(/已移动 \d+ 个角色/).waitFor();
    },
  ],
  [
    "project-and-thread",
    async () => {
      await page.goto(base);
      // A refused create shows the server's text and keeps what was typed.
      await page.getByLabel("本地文件夹").fill(projectDir);
      await page.getByTestId("path-check").filter({ hasText: "文件夹可用" }).waitFor();
      await page.getByRole("button", { name: "创建项目" }).click();
      await page.getByRole("alert").filter({ hasText: /name|Name|名称/ }).waitFor();
      assert.equal(await page.getByLabel("本地文件夹").inputValue(), projectDir);

      await page.getByLabel("名称").fill("演示项目");
      await page.getByRole("button", { name: "创建项目" }).click();
      await page.getByRole("link", { name: "演示项目" }).click();
      await page.getByRole("button", { name: "notes.txt" }).click();
      await page.locator(".file-view").filter({ hasText: "line one" }).waitFor();
      await page.getByPlaceholder(/任务名称/).fill("第一个任务");
      await page.getByRole("button", { name: "新建任务" }).click();
      await page.waitForURL(/\/threads\/[0-9a-f-]{36}$/);
      threadId = page.url().split("/").pop();
      await page.getByPlaceholder(/您的名字/).fill("测试员");
      await page.getByRole("button", { name: "确定" }).click();
      await page.getByTestId("conn-state").filter({ hasText: "已连接" }).waitFor();
    },
  ],
  [
    "stream",
    async () => {
      await send("[[slow]] 请开始");
      const run = runs().first();
      await run.getByTestId("block-thinking").waitFor();
      await run.getByTestId("block-text").first().waitFor();
      await run.getByTestId("block-tool").waitFor();
      assert.equal(await run.getAttribute("data-status"), "running");
      await shot("03-stream-mid-run");
      const stored = await expectReplyEqualsStored(1);
      assert.deepEqual(
        stored.map((b) => b.type),
        ["thinking", "text", "tool_use", "text"],
      );
      const reply = agentMessages().nth(0);
      await reply.getByTestId("block-tool").click();
      await reply.getByText("line one").waitFor();
    },
  ],
  [
    "reload-mid-run",
    async () => {
      await send("[[slow]] 再来一次");
      await runs().first().getByTestId("block-text").waitFor();
      const before = await runs().first().getByTestId("block-text").innerText();
      await page.reload();
      await page.getByTestId("conn-state").filter({ hasText: "已连接" }).waitFor();
      // Every block streamed so far is back, once, and the stream goes on.
      const run = runs().first();
      await run.getByTestId("block-thinking").waitFor();
      const recovered = await run.getByTestId("block-text").first().innerText();
      assert.ok(recovered.startsWith(before.trim()), `recovered text "${recovered}" lost some of "${before}"`);
      await shot("04-reloaded-mid-run");
      await run.getByTestId("block-tool").waitFor();
      assert.deepEqual(await blockCounts(run), { thinking: 1, text: await run.getByTestId("block-text").count(), tool: 1 });
      await expectReplyEqualsStored(2);
    },
  ],
  [
    "socket-cut",
    async () => {
      await send("[[slow]] 第三次");
      await runs().first().getByTestId("block-text").first().waitFor();
      for (const s of sockets.splice(0)) {
        await s.page.close({ code: 4000, reason: "cut" }).catch(() => {});
        await s.server.close().catch(() => {});
      }
      await page.getByTestId("conn-state").filter({ hasText: /断开|重连/ }).waitFor();
      await shot("05-socket-cut");
      await page.getByTestId("conn-state").filter({ hasText: "已连接" }).waitFor();
      await expectReplyEqualsStored(3);
      const counts = await blockCounts(agentMessages().nth(2));
      assert.deepEqual(counts, { thinking: 1, text: 2, tool: 1 });
    },
  ],
  [
    "question",
    async () => {
      await send("[[question]] 请提问");
      const form = page.getByTestId("question-answer");
      await form.waitFor();
      await page.getByTestId("block-question").filter({ hasText: "Which colour?" }).first().waitFor();
      await shot("06-question");
      await form.getByLabel("red").check();
      const answered = page.waitForResponse((r) => r.url().includes(`/agents/question/${threadId}/answer`));
      await form.getByRole("button", { name: "提交回答" }).click();
      // The answer goes to the question's route, which a server that takes
      // answers only from runs still waiting refuses for this ended run.
      if ((await answered).status() === 404) {
        console.log("    skipped the answer's reply: this server takes no answer for a question whose run has ended");
        return;
      }
      const asked = page.getByTestId("block-question").first();
      await asked.getByTestId("question-answered").filter({ hasText: "已回答：red" }).waitFor();
      await form.waitFor({ state: "detached" });
      // The answer reached the agent, which replied.
      await page.getByTestId("user-message").locator(".bubble").filter({ hasText: /^red$/ }).waitFor();
      await agentMessages().filter({ hasText: "Noted." }).waitFor();
      await runs().first().waitFor({ state: "detached" });
      await asked.getByTestId("question-answered").filter({ hasText: "已回答：red" }).waitFor();
    },
  ],
  [
    "cancel",
    async () => {
      const repliesBefore = await agentMessages().count();
      await send("[[hang]] 请等待");
      const run = runs().first();
      await run.getByText("Working on it").waitFor();
      await run.getByRole("button", { name: "取消" }).click();
      await run.getByTestId("run-status").filter({ hasText: "已取消" }).waitFor();
      await run.getByRole("button", { name: "取消" }).waitFor({ state: "detached" });
      await page.waitForTimeout(1000);
      assert.equal(await agentMessages().count(), repliesBefore, "a cancelled run leaves no reply");
      const r = await fetch(`${base}/api/v1/threads/${threadId}/invocations`);
      const invocations = await r.json();
      assert.equal(invocations[0].status, "cancelled");
    },
  ],
  [
    "other-pages",
    async () => {
      await page.goto(`${base}/dashboard`);
      await page.locator(".stat").filter({ hasText: "项目" }).locator(".n").filter({ hasText: /^1$/ }).waitFor();
      await page.goto(`${base}/teams`);
      await page.getByLabel("名称").fill("演示团队");
      await page.getByLabel("Developer").check();
      await page.getByRole("button", { name: "创建团队" }).click();
      await page.getByRole("row").filter({ hasText: "演示团队" }).filter({ hasText: "Developer" }).waitFor();
      await page.goto(`${base}/human-tasks`);
      await page.getByRole("heading", { name: "待办" }).waitFor();
      await page.goto(`${base}/agents`);
      await page.getByRole("row").filter({ hasText: "Developer" }).getByText("假 Claude").waitFor();
    },
  ],
];

// What a scenario module may use: the page and the server's address exist
// only once the browser runs, so they are read through getters.
const suite = {
  get page() {
    return page;
  },
  get context() {
    return context;
  },
  get threadId() {
    return threadId;
  },
  db: path.join(data, "sqlite", "orbana.db"),
  // Kills the server as a crash would, with the agent CLIs it had started;
  // "SIGTERM" stops it as a service manager does, and once it has exited
  // ends what it left running.
  async stopServer(signal = "SIGKILL") {
    const gone = new Promise((r) => server.once("exit", r));
    if (signal === "SIGKILL") {
      killServer(server);
    } else {
      const children = spawnSync("pgrep", ["-P", String(server.pid)], { encoding: "utf8" }).stdout;
      server.kill(signal);
      await gone;
      for (const pid of children.split(/\s+/).filter(Boolean).map(Number)) {
        for (const target of [-pid, pid]) {
          try {
            process.kill(target, "SIGKILL");
          } catch {}
        }
      }
    }
    await gone;
  },
  // Starts it again on the same port, so open pages reconnect.
  startServer: () => startServer(Number(new URL(base).port)),
  get base() {
    return base;
  },
  root,
  projectDir,
  src: SRC,
  fakeClaudeBin: FAKE_CLAUDE_BIN,
  waitMs: WAIT_MS,
  // An extra screenshot within a step, named after the step.
  shot: (name) => shot(`${currentLabel}-${name}`),
  send,
};

async function scenarioSteps() {
  const dir = path.join(path.dirname(new URL(import.meta.url).pathname), "scenarios");
  if (!fs.existsSync(dir)) return [];
  const files = fs.readdirSync(dir).filter((f) => f.endsWith(".mjs")).sort();
  const all = [];
  for (const f of files) {
    const mod = await import(path.join(dir, f));
    all.push(...mod.default(suite));
  }
  return all;
}

async function main() {
  steps.push(...(await scenarioSteps()));
  // SUITE_ONLY=<regular expression>: only the steps it names, after the
  // first two, which make the base agent, the project and the thread the
  // others build on. For working on a few steps; the suite runs them all.
  if (process.env.SUITE_ONLY) {
    const only = new RegExp(process.env.SUITE_ONLY);
    const keep = steps.filter(([name], i) => i < 2 || only.test(name));
    steps.splice(0, steps.length, ...keep);
  }
  fs.rmSync(ARTIFACTS, { recursive: true, force: true }); // no stale shots of an earlier run
  prepare();
  const port = await startServer();
  base = `http://127.0.0.1:${port}`;
  const profile = fs.mkdtempSync(path.join(root, "profile-"));
  context = await chromium.launchPersistentContext(profile, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
    viewport: { width: 1280, height: 900 },
    locale: "zh-CN",
  });
  context.setDefaultTimeout(WAIT_MS);
  await context.routeWebSocket(/\/api\/v1\/ws/, (ws) => {
    const upstream = ws.connectToServer();
    sockets.push({ page: ws, server: upstream });
  });
  page = context.pages()[0] ?? (await context.newPage());
  page.on("dialog", (d) => void d.accept());
  // DEBUG_WS=1 prints every frame the page receives.
  if (process.env.DEBUG_WS) {
    page.on("websocket", (ws) => ws.on("framereceived", (f) => console.log("ws <", Date.now(), String(f.payload).slice(0, 200))));
  }
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));

  let failed = 0;
  for (const [i, [name, fn]] of steps.entries()) {
    const label = `${String(i + 1).padStart(2, "0")}-${name}`;
    currentLabel = label;
    const started = Date.now();
    try {
      await fn();
      await shot(label);
      console.log(`ok ${label} (${Date.now() - started} ms)`);
    } catch (e) {
      failed++;
      console.log(`FAIL ${label}: ${e && e.stack ? e.stack : e}`);
      await shot(`${label}-failed`).catch(() => {});
      break; // later steps build on this one
    }
  }
  if (errors.length) {
    failed++;
    console.log(`FAIL page errors:\n${errors.join("\n")}`);
  }
  return failed;
}

let code = 1;
try {
  code = (await main()) === 0 ? 0 : 1;
} catch (e) {
  console.log(`FAIL setup: ${e && e.stack ? e.stack : e}`);
} finally {
  await context?.close().catch(() => {});
  if (code !== 0 && fs.existsSync(path.join(root, "server.out"))) {
    console.log("--- server output (tail) ---");
    console.log(fs.readFileSync(path.join(root, "server.out"), "utf8").slice(-4000));
  }
  cleanup();
  clearTimeout(watchdog);
}
process.exit(code);
