// Figures for the web client, each beside a baseline measured in the same run:
//   1. events per second through the merge module for a 10,000-chunk run,
//      against JSON.parse of the same envelopes alone;
//   2. the page's weight: JavaScript and CSS, raw and gzipped;
//   3. the time from a reload to every block drawn for a thread whose reply
//      holds 500 blocks, in Chromium against the real server, against the
//      same reload of an empty thread.
// Needs ORBANA_SOURCE_DIR and a built page in <source>/web; part 3 also
// SERVER_BIN, MIGRATE_BIN and FAKE_CLAUDE_BIN (skipped without them).
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import zlib from "node:zlib";
import { createRequire } from "node:module";
import { pathToFileURL } from "node:url";
import { startServer } from "./bench_server.mjs";

const SRC = process.env.ORBANA_SOURCE_DIR ?? path.resolve(path.dirname(new URL(import.meta.url).pathname), "../..");
const require = createRequire(path.join(SRC, "webui", "package.json"));

function fmt(n, digits = 0) {
  return n.toLocaleString("en-US", { maximumFractionDigits: digits, minimumFractionDigits: digits });
}

// ---- 1. merge throughput -----------------------------------------------------

async function loadMerge() {
  const esbuild = require("esbuild");
  const out = path.join(os.tmpdir(), `orbana-merge-${process.pid}.mjs`);
  esbuild.buildSync({ entryPoints: [path.join(SRC, "webui", "src", "merge.ts")], bundle: true, format: "esm", platform: "node", outfile: out });
  const mod = await import(pathToFileURL(out).href);
  fs.rmSync(out);
  return mod;
}

function recordedRun(chunks) {
  const T = "6f1c2a10-0000-4000-8000-000000000001";
  const inv = "00000102-aaaa-4bbb-8ccc-000000000003";
  const agent = "a0000000-0000-4000-8000-00000000000a";
  const lines = [];
  let ts = 1_700_000_000_000;
  const push = (type, payload) => lines.push(JSON.stringify({ type, threadId: T, timestamp: ts++, payload }));
  push("agent_status", { invocationId: inv, status: "running", role: "dev", agentName: "开发", agentId: agent });
  for (let i = 0; i < chunks; i++) {
    const base = { invocationId: inv, agentId: agent, agentName: "开发" };
    const k = i % 50;
    if (k === 20) push("agent_output_chunk", { ...base, chunk: "", chunkType: "tool_use", toolName: "Read", toolId: `t${i}`, toolInput: { file_path: "a.txt" } });
    else if (k === 21) push("agent_output_chunk", { ...base, chunk: "ok", chunkType: "tool_result", toolId: `t${i - 1}`, toolOutput: "ok", isError: false });
    else if (k < 5) push("agent_output_chunk", { ...base, chunk: "思考片段 ", chunkType: "thinking" });
    else push("agent_output_chunk", { ...base, chunk: `第 ${i} 段文字，`, chunkType: "text" });
  }
  return { T, lines };
}

async function mergeThroughput() {
  const merge = await loadMerge();
  const { T, lines } = recordedRun(10_000);
  const rounds = 5;
  let parseBest = Infinity;
  let mergeBest = Infinity;
  let blocks = 0;
  for (let r = 0; r < rounds; r++) {
    let t0 = performance.now();
    let sink = 0;
    for (const l of lines) sink += JSON.parse(l).timestamp & 1;
    parseBest = Math.min(parseBest, performance.now() - t0);
    t0 = performance.now();
    let s = merge.initialState(T);
    for (const l of lines) s = merge.applyEvent(s, JSON.parse(l));
    mergeBest = Math.min(mergeBest, performance.now() - t0);
    blocks = s.runs[0].blocks.length + (sink & 0);
  }
  const n = lines.length;
  console.log(`merge: ${fmt(n)} events (${blocks} blocks), best of ${rounds}`);
  console.log(`  parse only (baseline): ${fmt((n / parseBest) * 1000)} events/s`);
  console.log(`  parse + merge:         ${fmt((n / mergeBest) * 1000)} events/s (${fmt(mergeBest / parseBest, 2)}x the baseline's time)`);
}

// ---- 2. page weight ------------------------------------------------------------

function pageWeight() {
  const dir = path.join(SRC, "web", "assets");
  const sum = { js: [0, 0], css: [0, 0] };
  for (const f of fs.readdirSync(dir)) {
    const ext = path.extname(f).slice(1);
    if (!(ext in sum)) continue;
    const body = fs.readFileSync(path.join(dir, f));
    sum[ext][0] += body.length;
    sum[ext][1] += zlib.gzipSync(body, { level: 9 }).length;
  }
  console.log("page weight:");
  for (const [k, [raw, gz]] of Object.entries(sum)) console.log(`  ${k.padEnd(3)} ${fmt(raw / 1024, 1)} KiB, gzipped ${fmt(gz / 1024, 1)} KiB`);
}

// ---- 3. reload to every block drawn ------------------------------------------

async function reloadTime() {
  const { SERVER_BIN, MIGRATE_BIN, FAKE_CLAUDE_BIN } = process.env;
  if (!SERVER_BIN || !MIGRATE_BIN || !FAKE_CLAUDE_BIN) {
    console.log("reload: skipped (SERVER_BIN, MIGRATE_BIN, FAKE_CLAUDE_BIN not set)");
    return;
  }
  const script = path.join(os.tmpdir(), `orbana-web-bench-script-${process.pid}.jsonl`);
  // A reply of 500 blocks: text and tool calls taking turns.
  const lines = [JSON.stringify({ type: "system", subtype: "init", session_id: "{{SESSION_ID}}" })];
  for (let i = 0; i < 250; i++) {
    lines.push(JSON.stringify({ type: "stream_event", event: { type: "content_block_delta", delta: { type: "text_delta", text: `第 ${i} 段：**说明**与 \`代码\`。` } } }));
    lines.push(
      JSON.stringify({ type: "stream_event", event: { type: "content_block_start", content_block: { type: "tool_use", name: "Read", id: `tool${i}`, input: { file_path: `f${i}.txt` } } } }),
    );
    lines.push(JSON.stringify({ type: "user", message: { content: [{ type: "tool_result", tool_use_id: `tool${i}`, content: `内容 ${i}` }] } }));
  }
  lines.push(JSON.stringify({ type: "result", result: "", usage: { input_tokens: 1, output_tokens: 1 } }));
  fs.writeFileSync(script, lines.join("\n") + "\n");
  const { root, base, stop } = await startServer(SRC, {
    serverBin: SERVER_BIN,
    migrateBin: MIGRATE_BIN,
    prefix: "orbana-web-bench-",
    env: { FAKE_CLI_MODE: "replay", FAKE_CLI_SCRIPT: script },
  });
  let context;
  try {
    const call = async (method, p, body) => {
      const r = await fetch(base + "/api/v1" + p, { method, headers: { "Content-Type": "application/json" }, body: body && JSON.stringify(body) });
      const t = await r.text();
      if (!r.ok) throw new Error(`${method} ${p}: ${r.status} ${t}`);
      return t ? JSON.parse(t) : null;
    };
    const agentBase = await call("POST", "/base-agents", { name: "fake", type: "claude_code", cliPath: FAKE_CLAUDE_BIN });
    await call("PUT", `/base-agents/${agentBase.id}/default`);
    const roles = await call("GET", "/agents");
    await call("POST", "/agents/batch-update-base-agent", { agentIds: roles.map((r) => r.id), baseAgentId: agentBase.id });
    const project = await call("POST", "/projects", { name: "bench", localPath: path.join(root, "project") });
    const empty = await call("POST", `/threads/project/${project.id}`, { name: "empty" });
    const full = await call("POST", `/threads/project/${project.id}`, { name: "full" });
    await call("POST", `/messages/thread/${full.id}`, { content: "go" });
    let blocks = 0;
    for (let i = 0; i < 600 && blocks < 500; i++) {
      const page = await call("GET", `/messages/thread/${full.id}`);
      const reply = page.messages.find((m) => m.role === "agent");
      blocks = reply?.contentBlocks?.length ?? 0;
      if (blocks < 500) await new Promise((r) => setTimeout(r, 100));
    }
    if (blocks < 500) throw new Error(`the reply holds ${blocks} blocks`);

    const { chromium } = require("playwright-core");
    const profile = fs.mkdtempSync(path.join(root, "profile-"));
    context = await chromium.launchPersistentContext(profile, {
      executablePath: "/usr/bin/chromium",
      headless: true,
      args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync"],
    });
    const page = context.pages()[0] ?? (await context.newPage());
    const measure = async (threadId, want) => {
      await page.goto(`${base}/threads/${threadId}`);
      await page.waitForFunction((n) => document.querySelectorAll("[data-block-id]").length >= n && document.querySelector(".conn-open"), want, { timeout: 30_000 });
      const times = [];
      for (let i = 0; i < 5; i++) {
        const t0 = Date.now();
        await page.reload();
        await page.waitForFunction((n) => document.querySelectorAll("[data-block-id]").length >= n && document.querySelector(".conn-open"), want, { timeout: 30_000 });
        times.push(Date.now() - t0);
      }
      return times.sort((a, b) => a - b)[2];
    };
    const emptyMs = await measure(empty.id, 0);
    const fullMs = await measure(full.id, 500);
    console.log("reload to every block drawn (median of 5, socket connected):");
    console.log(`  empty thread (baseline): ${emptyMs} ms`);
    console.log(`  500-block reply:         ${fullMs} ms (${fmt(fullMs / Math.max(emptyMs, 1), 2)}x the baseline)`);
  } finally {
    await context?.close().catch(() => {});
    stop();
    fs.rmSync(script, { force: true });
  }
}

await mergeThroughput();
pageWeight();
await reloadTime();
