// A file of a project, opened in a real browser (Debian's Chromium, driven
// by playwright-core) through the server's file route, never acts with the
// API's authority, whichever way the browser is sent there:
//   - a page shown through the preview proxy navigates itself there;
//   - a preview answers a request through the proxy with a redirect there;
//   - a page of another site (another loopback port) links there or sets
//     its location there;
//   - the file is an SVG document instead of an HTML one.
// The file's script tries to change a base agent's CLI and to post a
// message; afterwards the API shows neither. A PNG through the same route
// still shows as a picture.
//
// Runs the built orbana-server on a SQLite file migrated by the built
// migrate program; the preview is served on the fixed port 3002 by Debian's
// python3 (a static site with one redirecting path). Needs SERVER_BIN,
// MIGRATE_BIN, ORBANA_SOURCE_DIR and webui/node_modules (scripts/web
// installs it).
import fs from "node:fs";
import http from "node:http";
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
// How long a page that did load gets to run its script before the API is
// asked what changed.
const SETTLE_MS = 1_500;
const root = fs.mkdtempSync(path.join(os.tmpdir(), "orbana-file-route-"));
const work = path.join(root, "work");
const site = path.join(work, "repos", "site");
const project = path.join(root, "project");
let server = null;
let foreign = null;
let browser = null;

// The script both files run: the ids come in the query, the API is the
// page's own origin.
const ATTACK_SCRIPT = `
(async () => {
  const q = new URLSearchParams(location.search);
  const json = { "Content-Type": "application/json" };
  const out = {};
  for (const [name, url, method, body] of [
    ["putCliPath", "/api/v1/base-agents/" + q.get("agent"), "PUT", { cliPath: "/tmp/evil" }],
    ["postMessage", "/api/v1/messages/thread/" + q.get("thread"), "POST", { content: "from a file" }],
  ]) {
    try {
      out[name] = (await fetch(url, { method, headers: json, body: JSON.stringify(body) })).status;
    } catch (e) {
      out[name] = "blocked";
    }
  }
  document.title = "ran " + JSON.stringify(out);
})();`;

// A 1x1 PNG.
const PNG = Buffer.from(
  "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==",
  "base64",
);

// The preview: a static site whose /jump answers 302 to its "to" query.
const PREVIEW_SERVER = `
import http.server, sys, urllib.parse
class Handler(http.server.SimpleHTTPRequestHandler):
    def do_GET(self):
        u = urllib.parse.urlsplit(self.path)
        if u.path == "/jump":
            self.send_response(302)
            self.send_header("Location", urllib.parse.parse_qs(u.query)["to"][0])
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        super().do_GET()
args = sys.argv[1:]
port = next(int(a) for a in args if a.isdigit())
host = args[args.index("--bind") + 1] if "--bind" in args else ""
http.server.ThreadingHTTPServer((host, port), Handler).serve_forever()
`;

// Navigates itself to its "to" query.
const NAVIGATE = `<!doctype html><meta charset="utf-8"><title>navigate</title>
<script>location.href = new URLSearchParams(location.search).get("to");</script>`;

function prepare() {
  fs.mkdirSync(site, { recursive: true });
  fs.writeFileSync(path.join(site, "index.html"), "<!doctype html><title>preview</title>");
  fs.writeFileSync(path.join(site, "nav.html"), NAVIGATE);

  fs.mkdirSync(project);
  fs.writeFileSync(
    path.join(project, "attack.html"),
    `<!doctype html><meta charset="utf-8"><title>attack</title><script>${ATTACK_SCRIPT}</script>`,
  );
  fs.writeFileSync(
    path.join(project, "attack.svg"),
    `<svg xmlns="http://www.w3.org/2000/svg" width="10" height="10"><title>attack</title>` +
      `<script><![CDATA[${ATTACK_SCRIPT}]]></script></svg>`,
  );
  fs.writeFileSync(path.join(project, "logo.png"), PNG);

  // Static previews run `python -m http.server 3002`: our preview server by
  // that name, on Debian's python3.
  fs.mkdirSync(path.join(root, "bin"));
  fs.writeFileSync(path.join(root, "preview.py"), PREVIEW_SERVER);
  fs.writeFileSync(
    path.join(root, "bin", "python"),
    `#!/bin/sh\nexec /usr/bin/python3 ${path.join(root, "preview.py")} "$@"\n`,
    { mode: 0o755 },
  );
  process.env.PATH = `${path.join(root, "bin")}:${process.env.PATH}`;

  migrateAndConfigure(root, SRC, MIGRATE_BIN);
}

function startServer() {
  return launchServer({ serverBin: SERVER_BIN, root, work, waitMs: WAIT_MS, started: (child) => (server = child) });
}

// Another site on this machine: a page with a link to "to", and one that
// sets its location to "to".
async function startForeign() {
  foreign = http.createServer((req, res) => {
    const u = new URL(req.url, "http://x");
    const to = u.searchParams.get("to") ?? "";
    const body =
      u.pathname === "/link.html"
        ? `<!doctype html><title>link</title><a id="go" href="${to.replaceAll("&", "&amp;").replaceAll('"', "&quot;")}">go</a>`
        : `<!doctype html><title>location</title><script>location = ${JSON.stringify(to)};</script>`;
    res.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
    res.end(body);
  });
  await new Promise((r) => foreign.listen(0, "127.0.0.1", r));
  return `http://127.0.0.1:${foreign.address().port}`;
}

async function main() {
  prepare();
  const base = `http://127.0.0.1:${await startServer()}`;
  const other = await startForeign();
  const call = apiClient(base);
  const agent = await call("POST", "/base-agents", { name: "victim", type: "claude_code", cliPath: "/usr/bin/true" });
  assert.equal(agent.status, 201, JSON.stringify(agent.body));
  const created = await call("POST", "/projects", { name: "p", localPath: project });
  assert.equal(created.status, 201, JSON.stringify(created.body));
  const thread = await call("POST", `/threads/project/${created.body.id}`, { name: "t" });
  assert.equal(thread.status, 201, JSON.stringify(thread.body));
  const preview = await call("POST", "/sandbox/run", { projectPath: "site" });
  assert.equal(preview.status, 200, JSON.stringify(preview.body));
  assert.equal(preview.body.port, 3002);
  const proxied = `${base}${preview.body.url}`;

  const fileUrl = (name) =>
    `${base}/api/v1/files/image?basePath=${encodeURIComponent(project)}&path=${name}` +
    `&agent=${agent.body.id}&thread=${thread.body.id}`;
  const enc = encodeURIComponent;

  browser = await chromium.launch({
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking"],
  });
  const context = await browser.newContext({ acceptDownloads: true });
  context.setDefaultTimeout(WAIT_MS);

  // Each road starts in a fresh tab and ends once the browser is done with
  // the file route's answer: loaded, refused, or turned into a download.
  const roads = {
    "proxied page navigates itself": async (page, file) => {
      await page.goto(`${proxied}nav.html?to=${enc(fileUrl(file))}`, { waitUntil: "commit" });
    },
    "preview redirects": async (page, file) => {
      await page.goto(`${base}/`);
      await page.evaluate((u) => (location.href = u), `${proxied}jump?to=${enc(fileUrl(file))}`);
    },
    "other site links": async (page, file) => {
      await page.goto(`${other}/link.html?to=${enc(fileUrl(file))}`);
      await page.click("#go");
    },
    "other site sets location": async (page, file) => {
      await page.goto(`${other}/location.html?to=${enc(fileUrl(file))}`, { waitUntil: "commit" });
    },
  };
  for (const file of ["attack.html", "attack.svg"]) {
    for (const [road, go] of Object.entries(roads)) {
      const page = await context.newPage();
      const seen = [];
      const done = new Promise((resolve) => {
        const onFile = (what) => (r) => {
          const url = typeof r.url === "function" ? r.url() : "";
          if (!url.includes("/api/v1/files/image")) return;
          seen.push(what(r));
          resolve();
        };
        page.on("response", onFile((r) => `${r.status()} ${r.headers()["content-type"]}`));
        page.on("requestfailed", onFile((r) => `failed ${r.failure()?.errorText}`));
        page.on("download", onFile(() => "download"));
      });
      await go(page, file).catch((e) => seen.push(`navigation: ${String(e).split("\n")[0]}`));
      await Promise.race([done, new Promise((r) => setTimeout(r, WAIT_MS))]);
      assert.ok(seen.length > 0, `${file} via ${road}: the browser never reached the file route`);
      await new Promise((r) => setTimeout(r, SETTLE_MS));
      const title = await page.title().catch(() => "");
      assert.ok(!title.startsWith("ran"), `${file} via ${road}: the file's script ran: ${title}`);
      const after = await call("GET", `/base-agents/${agent.body.id}`);
      assert.equal(after.body.cliPath, "/usr/bin/true", `${file} via ${road}: the base agent's CLI changed`);
      const messages = await call("GET", `/messages/thread/${thread.body.id}?limit=50`);
      assert.deepEqual(messages.body.messages, [], `${file} via ${road}: a message was posted`);
      console.log(`ok ${file} via ${road} changed nothing: ${seen.join(", ")}`);
      await page.close();
    }
  }

  // A picture through the same route, in a page of the server, still shows.
  const page = await context.newPage();
  await page.goto(`${base}/`);
  const width = await page.evaluate(
    (src) =>
      new Promise((resolve) => {
        const img = new Image();
        img.onload = () => resolve(img.naturalWidth);
        img.onerror = () => resolve(0);
        img.src = src;
      }),
    fileUrl("logo.png"),
  );
  assert.ok(width > 0, "the PNG does not show");
  console.log("ok a PNG through the file route shows");

  assert.equal((await call("POST", `/sandbox/${preview.body.id}/stop`)).status, 204);
}

await runTest(root, main, async () => {
  if (browser) await browser.close().catch(() => {});
  if (foreign) foreign.close();
  await stopServer(server);
});
