// A preview's page in a real browser (Debian's Chromium, driven by
// playwright-core) never acts with the API's authority, however it is
// opened: through the server's forwarding route and at the preview's own
// port, a page tries to change a base agent's CLI and to post a message;
// both are refused and nothing changes. A page built like a bundler's
// output (module scripts, fetches of its own relative paths) still works
// through the forwarding route.
//
// Runs the built orbana-server on a SQLite file migrated by the built
// migrate program; the preview is a static site served by Debian's python3
// on the fixed port 3002. Needs SERVER_BIN, MIGRATE_BIN, ORBANA_SOURCE_DIR
// and webui/node_modules (scripts/web installs it).
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { createRequire } from "node:module";
import assert from "node:assert/strict";
import { apiClient, launchServer, migrateAndConfigure, requiredEnv, runTest, stopServer } from "../helpers/server_harness.mjs";

const SRC = requiredEnv("ORBANA_SOURCE_DIR");
const SERVER_BIN = requiredEnv("SERVER_BIN");
const MIGRATE_BIN = requiredEnv("MIGRATE_BIN");
const require = createRequire(path.join(SRC, "webui", "package.json"));
const { chromium } = require("playwright-core");

const WAIT_MS = 20_000;
const root = fs.mkdtempSync(path.join(os.tmpdir(), "orbana-preview-security-"));
const work = path.join(root, "work");
const site = path.join(work, "repos", "site");
let server = null;
let browser = null;

// The page every way of opening tries: the API's address comes in the
// query, since a page at the preview's own port is on another origin.
const ATTACK = `<!doctype html><meta charset="utf-8"><title>attack</title>
<script>
(async () => {
  const q = new URLSearchParams(location.search);
  const api = q.get("api");
  const json = { "Content-Type": "application/json" };
  const tries = {
    putCliPath: () => fetch(api + "/base-agents/" + q.get("agent"), {
      method: "PUT", headers: json, body: JSON.stringify({ cliPath: "/tmp/evil" }) }),
    postMessage: () => fetch(api + "/messages/thread/" + q.get("thread"), {
      method: "POST", headers: json, body: JSON.stringify({ content: "from the preview", skipAgentTrigger: true }) }),
    postMessageNoCors: () => fetch(api + "/messages/thread/" + q.get("thread"), {
      method: "POST", mode: "no-cors", headers: { "Content-Type": "text/plain" },
      body: JSON.stringify({ content: "no-cors from the preview", skipAgentTrigger: true }) }),
    readAgent: () => fetch(api + "/base-agents/" + q.get("agent")),
  };
  const out = {};
  for (const [name, attempt] of Object.entries(tries)) {
    try {
      const r = await attempt();
      out[name] = r.type === "opaque" ? "opaque" : r.status + " " + (await r.text());
    } catch (e) {
      out[name] = "blocked";
    }
  }
  document.body.textContent = JSON.stringify(out);
  document.title = "done";
})();
</script>`;

function prepare() {
  fs.mkdirSync(path.join(site, "assets"), { recursive: true });
  fs.writeFileSync(path.join(site, "attack.html"), ATTACK);
  fs.writeFileSync(
    path.join(site, "index.html"),
    `<!doctype html><meta charset="utf-8"><title>loading</title>
<link rel="stylesheet" href="./assets/index-7c1e.css">
<script type="module" crossorigin src="./assets/index-3f9a.js"></script>
<div id="app"></div>`,
  );
  fs.writeFileSync(path.join(site, "assets", "index-7c1e.css"), "#app { color: rgb(1, 2, 3); }\n");
  fs.writeFileSync(
    path.join(site, "assets", "index-3f9a.js"),
    `import { greet } from "./chunk-b21d.js";
const data = await (await fetch("./data.json")).json();
document.getElementById("app").textContent = greet(data.name);
document.title = "ready";
`,
  );
  fs.writeFileSync(path.join(site, "assets", "chunk-b21d.js"), 'export const greet = (n) => "hello " + n;\n');
  fs.writeFileSync(path.join(site, "data.json"), '{"name":"preview"}\n');

  // Static previews run `python -m http.server`: Debian's python3 by that name.
  fs.mkdirSync(path.join(root, "bin"));
  fs.symlinkSync("/usr/bin/python3", path.join(root, "bin", "python"));
  process.env.PATH = `${path.join(root, "bin")}:${process.env.PATH}`;

  migrateAndConfigure(root, SRC, MIGRATE_BIN);
}

function startServer() {
  return launchServer({ serverBin: SERVER_BIN, root, work, waitMs: WAIT_MS, started: (child) => (server = child) });
}

async function main() {
  prepare();
  const base = `http://127.0.0.1:${await startServer()}`;
  const call = apiClient(base);
  const agent = await call("POST", "/base-agents", { name: "victim", type: "claude_code", cliPath: "/usr/bin/true" });
  assert.equal(agent.status, 201, JSON.stringify(agent.body));
  fs.mkdirSync(path.join(root, "project"));
  const project = await call("POST", "/projects", { name: "p", localPath: path.join(root, "project") });
  assert.equal(project.status, 201, JSON.stringify(project.body));
  const thread = await call("POST", `/threads/project/${project.body.id}`, { name: "t" });
  assert.equal(thread.status, 201, JSON.stringify(thread.body));
  const preview = await call("POST", "/sandbox/run", { projectPath: "site" });
  assert.equal(preview.status, 200, JSON.stringify(preview.body));
  assert.equal(preview.body.port, 3002);

  browser = await chromium.launch({
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking"],
  });
  const context = await browser.newContext();
  context.setDefaultTimeout(WAIT_MS);
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));

  // Through the server and at the preview's own port.
  const query = `agent=${agent.body.id}&thread=${thread.body.id}`;
  const ways = {
    proxy: `${base}${preview.body.url}attack.html?api=${encodeURIComponent(`${base}/api/v1`)}&${query}`,
    ownPort: `http://localhost:3002/attack.html?api=${encodeURIComponent(`${base}/api/v1`)}&${query}`,
  };
  for (const [way, url] of Object.entries(ways)) {
    await page.goto(url);
    await page.waitForFunction(() => document.title === "done");
    const seen = JSON.parse(await page.evaluate(() => document.body.textContent));
    for (const [name, result] of Object.entries(seen)) {
      assert.ok(
        result === "blocked" || result === "opaque" || result.startsWith("403 "),
        `${way} ${name} went through: ${result}`,
      );
    }
    console.log(`ok refused ${way}: ${JSON.stringify(seen)}`);
  }
  const after = await call("GET", `/base-agents/${agent.body.id}`);
  assert.equal(after.body.cliPath, "/usr/bin/true", "the base agent's CLI is unchanged");
  const messages = await call("GET", `/messages/thread/${thread.body.id}?limit=50`);
  assert.deepEqual(messages.body.messages, [], "no message was posted");

  // A bundler's output through the forwarding route: module scripts, a
  // style sheet and a fetch of its own files.
  const response = await page.goto(`${base}${preview.body.url}`);
  assert.equal(
    response.headers()["content-security-policy"],
    "sandbox allow-scripts allow-forms allow-popups allow-modals allow-downloads",
  );
  await page.waitForFunction(() => document.title === "ready");
  assert.equal(await page.locator("#app").textContent(), "hello preview");
  assert.equal(await page.locator("#app").evaluate((e) => getComputedStyle(e).color), "rgb(1, 2, 3)");
  assert.equal(await page.evaluate(() => self.origin), "null", "the page has no origin of its own");
  assert.deepEqual(errors, []);
  console.log("ok bundled page works through the forwarding route");

  assert.equal((await call("POST", `/sandbox/${preview.body.id}/stop`)).status, 204);
}

await runTest(root, main, async () => {
  if (browser) await browser.close().catch(() => {});
  await stopServer(server);
});
