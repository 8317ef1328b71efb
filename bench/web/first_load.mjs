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
import fs from "node:fs";
import path from "node:path";
import { createRequire } from "node:module";
import { startServer } from "./bench_server.mjs";

const SRC = process.env.ORBANA_SOURCE_DIR ?? path.resolve(path.dirname(new URL(import.meta.url).pathname), "../..");
const require = createRequire(path.join(SRC, "webui", "package.json"));
const { SERVER_BIN, MIGRATE_BIN } = process.env;
const loads = Number(process.argv[2] ?? 5);
if (!SERVER_BIN || !MIGRATE_BIN) {
  console.error("first_load: set SERVER_BIN and MIGRATE_BIN");
  process.exit(2);
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const { root, base, stop } = await startServer(SRC, { serverBin: SERVER_BIN, migrateBin: MIGRATE_BIN, prefix: "orbana-first-load-" });
try {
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
  stop();
}
