// The real server for the browser tests: a SQLite file migrated by the
// built migrate program, a configuration in the test's folder, a start that
// waits for the port the server chose, and an end that leaves nothing the
// server started running.
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";

// The value of an environment variable the test cannot run without.
export function requiredEnv(name) {
  const v = process.env[name];
  if (!v) throw new Error(`${name} is not set`);
  return v;
}

// Migrates <root>/data/sqlite/orbana.db with every SQLite schema version of
// <src>/sql-change and writes <root>/config.yaml for it, with the lines of
// `extraConfig` (top-level sections) after the ones every test needs.
export function migrateAndConfigure(root, src, migrateBin, extraConfig = []) {
  const data = path.join(root, "data");
  fs.mkdirSync(path.join(data, "sqlite"), { recursive: true });
  const db = path.join(data, "sqlite", "orbana.db");
  const versions = fs
    .readdirSync(path.join(src, "sql-change"))
    .filter((d) => /^v\d/.test(d) && fs.existsSync(path.join(src, "sql-change", d, "sqlite")))
    .sort((a, b) => a.localeCompare(b, undefined, { numeric: true }));
  for (const v of versions) {
    const r = spawnSync(migrateBin, ["up", "--db", db, "--dir", path.join(src, "sql-change", v, "sqlite")], {
      encoding: "utf8",
      timeout: 60_000,
    });
    if (r.status !== 0) throw new Error(`migrate ${v} failed: ${r.stdout}${r.stderr}`);
  }
  fs.writeFileSync(
    path.join(root, "config.yaml"),
    [
      "server:",
      "  port: 0",
      "  mode: release",
      "data:",
      `  base_path: ${data}`,
      "database:",
      "  type: sqlite",
      `  path: ${db}`,
      "redis:",
      "  addr: 127.0.0.1:1",
      "agent_assets:",
      `  base_path: ${path.join(data, "agent-assets")}`,
      "agent_config:",
      `  data_dir: ${path.join(data, "agent-configs")}`,
      "reporter:",
      "  enabled: false",
      ...extraConfig,
      "",
    ].join("\n"),
  );
}

// Starts the server on <root>/config.yaml in `work`, its output in
// <root>/server.out; `started` gets the child at once, so that a caller's
// cleanup can end it even when the wait fails. Resolves to its port.
export async function launchServer({ serverBin, root, work, waitMs, started }) {
  const log = path.join(root, "server.out");
  const out = fs.openSync(log, "w");
  const child = spawn(serverBin, ["-config", path.join(root, "config.yaml")], { cwd: work, stdio: ["ignore", out, out] });
  started(child);
  const until = Date.now() + waitMs;
  while (Date.now() < until) {
    const m = /Starting server[^\n]*"port": (\d+)/.exec(fs.readFileSync(log, "utf8"));
    if (m && m[1] !== "0") return Number(m[1]);
    if (child.exitCode !== null) break;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`server did not start:\n${fs.readFileSync(log, "utf8").slice(-2000)}`);
}

// Ends a server still running: SIGTERM, and past a 10-second grace SIGKILL
// for it and for what it started (its children lead process groups of their
// own), so that no preview outlives the test.
export async function stopServer(child) {
  if (!child || child.exitCode !== null) return;
  child.kill("SIGTERM");
  await new Promise((r) => {
    const t = setTimeout(() => {
      killServer(child);
      r();
    }, 10_000);
    child.on("exit", () => {
      clearTimeout(t);
      r();
    });
  });
}

// Kills a running server as a crash would, then what it had started (its
// children, with the process groups they lead): stopped first, the server
// cannot start another between the listing and the kill.
export function killServer(child) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  child.kill("SIGSTOP");
  const children = spawnSync("pgrep", ["-P", String(child.pid)], { encoding: "utf8" });
  child.kill("SIGKILL");
  for (const pid of children.stdout.split(/\s+/).filter(Boolean).map(Number)) {
    for (const target of [-pid, pid]) {
      try {
        process.kill(target, "SIGKILL");
      } catch {}
    }
  }
}

// JSON calls to the API of the server at `base`: (method, path below
// /api/v1, body) resolves to { status, body }, body null when the answer is
// not JSON.
export function apiClient(base) {
  return async (method, p, body) => {
    const r = await fetch(`${base}/api/v1${p}`, {
      method,
      headers: { "Content-Type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    return { status: r.status, body: await r.json().catch(() => null) };
  };
}

// Runs a test's main and exits 0 when it passed. A failure is printed with
// the tail of <root>/server.out; `cleanup` runs either way, then <root> is
// removed.
export async function runTest(root, main, cleanup) {
  let code = 1;
  try {
    await main();
    code = 0;
  } catch (e) {
    console.log(`FAIL ${e && e.stack ? e.stack : e}`);
    const log = path.join(root, "server.out");
    if (fs.existsSync(log)) console.log(fs.readFileSync(log, "utf8").slice(-3000));
  } finally {
    await cleanup();
    fs.rmSync(root, { recursive: true, force: true });
  }
  process.exit(code);
}
