// The web client's first load: Debian's Chromium, headless, each load in a
// fresh profile (cold cache), against a server with one project. Prints, per
// load and as the median of the loads, the time from navigation start to
// the project list showing that project, and the bytes that came over the
// wire (the responses' encoded sizes with their headers, as the browser's
// network log counts them), with when the document and each resource came
// in.
//
//   SERVER_BIN=build/release/cmd/server/orbana-server \
//   MIGRATE_BIN=build/release/cmd/migrate/migrate \
//   node bench/web/first_load.mjs [loads=5]
//
// Needs a built page in <source>/web (scripts/web) and webui/node_modules
// (playwright-core). Prints figures only.
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { createRequire } from "node:module";

const SRC = process.env.ORBANA_SOURCE_DIR ?? path.resolve(path.dirname(new URL(import.meta.url).pathname), "../..");
const require = createRequire(path.join(SRC, "webui", "package.json"));
const { SERVER_BIN, MIGRATE_BIN } = process.env;
const loads = Number(process.argv[2] ?? 5);
if (!SERVER_BIN || !MIGRATE_BIN) {
  console.error("first_load: set SERVER_BIN and MIGRATE_BIN");
  process.exit(2);
}

const root = fs.mkdtempSync(path.join(os.tmpdir(), "orbana-first-load-"));
const work = path.join(root, "work");
const data = path.join(root, "data");
fs.mkdirSync(path.join(data, "sqlite"), { recursive: true });
fs.mkdirSync(work, { recursive: true });
fs.mkdirSync(path.join(root, "project"));
fs.symlinkSync(path.join(SRC, "web"), path.join(work, "web"));
const db = path.join(data, "sqlite", "orbana.db");
for (const v of fs.readdirSync(path.join(SRC, "sql-change")).sort((a, b) => a.localeCompare(b, undefined, { numeric: true }))) {
  const dir = path.join(SRC, "sql-change", v, "sqlite");
  if (fs.existsSync(dir)) spawnSync(MIGRATE_BIN, ["up", "--db", db, "--dir", dir], { stdio: "ignore" });
}
fs.writeFileSync(
  path.join(root, "config.yaml"),
  `server:\n  port: 0\n  mode: release\ndata:\n  base_path: ${data}\ndatabase:\n  type: sqlite\n  path: ${db}\nredis:\n  addr: 127.0.0.1:1\nagent_assets:\n  base_path: ${path.join(data, "agent-assets")}\nagent_config:\n  data_dir: ${path.join(data, "agent-configs")}\nreporter:\n  enabled: false\nlogging:\n  level: info\n`,
);
const out = fs.openSync(path.join(root, "server.out"), "w");
const server = spawn(SERVER_BIN, ["-config", path.join(root, "config.yaml")], { cwd: work, stdio: ["ignore", out, out] });

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

try {
  let port = 0;
  for (let i = 0; i < 400 && !port; i++) {
    const m = /Starting server[^\n]*"port": (\d+)/.exec(fs.readFileSync(path.join(root, "server.out"), "utf8"));
    if (m && m[1] !== "0") port = Number(m[1]);
    else await new Promise((r) => setTimeout(r, 50));
  }
  if (!port) throw new Error("the server did not start");
  const base = `http://127.0.0.1:${port}`;
  const r = await fetch(`${base}/api/v1/projects`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ name: "first-load", localPath: path.join(root, "project") }),
  });
  if (!r.ok) throw new Error(`POST /projects: ${r.status}`);

  const { chromium } = require("playwright-core");
  const times = [];
  const bytes = [];
  for (let i = 0; i < loads; i++) {
    const profile = fs.mkdtempSync(path.join(root, "profile-"));
    const context = await chromium.launchPersistentContext(profile, {
      executablePath: "/usr/bin/chromium",
      headless: true,
      args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync"],
    });
    try {
      const page = context.pages()[0] ?? (await context.newPage());
      const cdp = await context.newCDPSession(page);
      await cdp.send("Network.enable");
      await cdp.send("Network.setCacheDisabled", { cacheDisabled: true });
      let wire = 0;
      cdp.on("Network.loadingFinished", (e) => {
        wire += e.encodedDataLength;
      });
      await page.goto(base + "/", { waitUntil: "commit" });
      await page.waitForSelector('[data-testid="project-list"] a:text("first-load")', { timeout: 30_000 });
      const ms = await page.evaluate(() => performance.now());
      const timing = await page.evaluate(() => {
        const nav = performance.getEntriesByType("navigation")[0];
        const parts = performance.getEntriesByType("resource").map((r) => `${r.name.replace(location.origin, "")} ${r.startTime.toFixed(0)}-${r.responseEnd.toFixed(0)}`);
        return `document ${nav.responseEnd.toFixed(0)} ms, DOMContentLoaded ${nav.domContentLoadedEventEnd.toFixed(0)} ms; ${parts.join(", ")}`;
      });
      // Requests still finishing (the socket, late fonts) count too.
      await page.waitForLoadState("networkidle");
      times.push(ms);
      bytes.push(wire);
      console.log(`load ${i + 1}: project list after ${ms.toFixed(0)} ms, ${wire} bytes over the wire (${timing})`);
    } finally {
      await context.close();
    }
  }
  console.log(`median of ${loads} cold loads: ${median(times).toFixed(0)} ms to the project list, ${median(bytes)} bytes`);
} finally {
  server.kill("SIGTERM");
  fs.rmSync(root, { recursive: true, force: true });
}
