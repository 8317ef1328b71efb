// A release server for the browser benchmarks: a fresh folder with the
// migrated SQLite database, the built page and an empty project folder, the
// server started on a free port. `env` adds to the server's environment.
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

export async function startServer(src, { serverBin, migrateBin, prefix, env = {} }) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  const work = path.join(root, "work");
  const data = path.join(root, "data");
  fs.mkdirSync(path.join(data, "sqlite"), { recursive: true });
  fs.mkdirSync(work, { recursive: true });
  fs.mkdirSync(path.join(root, "project"));
  fs.symlinkSync(path.join(src, "web"), path.join(work, "web"));
  const db = path.join(data, "sqlite", "orbana.db");
  for (const v of fs.readdirSync(path.join(src, "sql-change")).sort((a, b) => a.localeCompare(b, undefined, { numeric: true }))) {
    const dir = path.join(src, "sql-change", v, "sqlite");
    if (fs.existsSync(dir)) spawnSync(migrateBin, ["up", "--db", db, "--dir", dir], { stdio: "ignore" });
  }
  fs.writeFileSync(
    path.join(root, "config.yaml"),
    `server:\n  port: 0\n  mode: release\ndata:\n  base_path: ${data}\ndatabase:\n  type: sqlite\n  path: ${db}\nredis:\n  addr: 127.0.0.1:1\nagent_assets:\n  base_path: ${path.join(data, "agent-assets")}\nagent_config:\n  data_dir: ${path.join(data, "agent-configs")}\nreporter:\n  enabled: false\nlogging:\n  level: info\n`,
  );
  const log = path.join(root, "server.out");
  const out = fs.openSync(log, "w");
  const server = spawn(serverBin, ["-config", path.join(root, "config.yaml")], {
    cwd: work,
    stdio: ["ignore", out, out],
    env: { ...process.env, ...env },
  });
  const stop = () => {
    server.kill("SIGKILL");
    fs.rmSync(root, { recursive: true, force: true });
  };
  let port = 0;
  for (let i = 0; i < 400 && !port; i++) {
    const m = /Starting server[^\n]*"port": (\d+)/.exec(fs.readFileSync(log, "utf8"));
    if (m && m[1] !== "0") port = Number(m[1]);
    else await new Promise((r) => setTimeout(r, 50));
  }
  if (!port) {
    const tail = fs.readFileSync(log, "utf8").slice(-1500);
    stop();
    throw new Error(`the server did not start:\n${tail}`);
  }
  return { root, base: `http://127.0.0.1:${port}`, stop };
}
