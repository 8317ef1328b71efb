// Figures for the installer page, each beside a baseline measured in the
// same run:
//   1. load to the first wizard view in Chromium (ms, median of 7), against
//      the load of an empty document from the same server;
//   2. applying 1,000 "install-progress" events in the installing view,
//      delivered in one task and one task each, against the same events
//      through the pure progress reducer in node;
//   3. the bundle: script and style sheet, plain, gzip and Brotli.
// Needs a built installer/page/dist (scripts/installer-page).
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import zlib from "node:zlib";
import { createRequire } from "node:module";
import { pathToFileURL } from "node:url";
import { FakeBridge, deferred, loadDist, serveDist } from "../../tests/installer-page/harness.mjs";

const SRC = process.env.ORBANA_SOURCE_DIR ?? path.resolve(path.dirname(new URL(import.meta.url).pathname), "../..");
const PAGE_DIR = path.join(SRC, "installer", "page");
const require = createRequire(path.join(PAGE_DIR, "package.json"));
const { chromium } = require("playwright-core");
const contract = JSON.parse(fs.readFileSync(path.join(SRC, "installer", "contract", "commands.json"), "utf8"));
const WINDOWS = { os: "windows", defaultInstallDir: "C:\\Program Files\\Orbana", sep: "\\" };
const NONE = { installed: false, installDir: null, version: null, hasData: null };
const EVENTS = 1000;

const fmt = (n, d = 0) => n.toLocaleString("en-US", { minimumFractionDigits: d, maximumFractionDigits: d });
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const steps = ["prepare", "copy", "launcher", "dbcheck", "migration", "config", "shortcut", "registry"];
const eventAt = (i) => ({ step: steps[i % 7], status: i % 2 ? "success" : "running", progress: i % 100, message: `m${i}`, details: `d${i}` });

async function loads(browser, url) {
  const page = await browser.newPage();
  const fake = new FakeBridge(contract, WINDOWS).on("is_launcher_mode", false).on("check_installed", NONE);
  await fake.attach(page);
  const page2 = await browser.newPage();
  const wizard = [];
  const empty = [];
  for (let i = 0; i < 7; i++) {
    let t = performance.now();
    await page.goto(url);
    await page.getByText("欢迎使用 Orbana 多智能体协作平台").waitFor();
    wizard.push(performance.now() - t);
    t = performance.now();
    await page2.goto(`${url}empty.html`);
    empty.push(performance.now() - t);
  }
  await page.close();
  await page2.close();
  return { wizard: median(wizard), empty: median(empty) };
}

async function events(browser, url) {
  const page = await browser.newPage();
  const fake = new FakeBridge(contract, WINDOWS).on("is_launcher_mode", false).on("check_installed", NONE);
  fake.on("start_installation", () => deferred().promise);
  await fake.attach(page);
  // The per-event console line would otherwise cross the DevTools protocol to
  // this process each time, which the installer's webview does not pay.
  if (process.env.KEEP_CONSOLE !== "1") await page.addInitScript(() => (console.log = () => undefined));
  await page.goto(url);
  for (const name of ["开始安装", "下一步", "下一步", "安装"]) await page.getByRole("button", { name, exact: true }).click();
  await page.getByText("正在安装...").waitFor();
  const measure = (oneTask) =>
    page.evaluate(
      async ([n, oneTask, steps]) => {
        const ev = (i) => ({ step: steps[i % 7], status: i % 2 ? "success" : "running", progress: i % 100, message: `m${i}`, details: `d${i}` });
        const yieldTask = () => new Promise((r) => {
          const c = new MessageChannel();
          c.port1.onmessage = () => r();
          c.port2.postMessage(0);
        });
        const painted = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
        const t = performance.now();
        for (let i = 0; i < n; i++) {
          window.__fakeEmit("install-progress", ev(i));
          if (!oneTask) await yieldTask();
        }
        await painted();
        return performance.now() - t;
      },
      [EVENTS, oneTask, steps],
    );
  const batched = await measure(true);
  const separate = await measure(false);
  const shown = await page.getByText(/^收到进度事件: \d+ 个$/).innerText();
  await page.close();
  return { batched, separate, shown };
}

async function reducerBaseline() {
  const esbuild = require("esbuild");
  const out = path.join(os.tmpdir(), `orbana-install-logic-${process.pid}.mjs`);
  esbuild.buildSync({ entryPoints: [path.join(PAGE_DIR, "src", "logic", "install.ts")], bundle: true, format: "esm", platform: "node", outfile: out });
  const mod = await import(pathToFileURL(out).href);
  fs.rmSync(out);
  const runs = [];
  for (let r = 0; r < 7; r++) {
    let s = mod.initialProgress("fresh");
    const t = performance.now();
    for (let i = 0; i < EVENTS; i++) s = mod.applyProgress(s, eventAt(i), i);
    runs.push(performance.now() - t);
  }
  return median(runs);
}

function sizes() {
  const { files, script, style } = loadDist(path.join(PAGE_DIR, "dist"));
  const row = (key) => {
    const b = files.get(key);
    return {
      key,
      plain: b.length,
      gzip: zlib.gzipSync(b, { level: 9 }).length,
      brotli: zlib.brotliCompressSync(b, { params: { [zlib.constants.BROTLI_PARAM_QUALITY]: 11, [zlib.constants.BROTLI_PARAM_LGWIN]: 22 } }).length,
    };
  };
  return [row(`/assets/${script}`), row(`/assets/${style}`), row("/index.html")];
}

const site = await serveDist(path.join(PAGE_DIR, "dist"), { "/empty.html": "<!doctype html><title>empty</title>" });
const browser = await chromium.launch({ executablePath: process.env.CHROMIUM_BIN ?? "/usr/bin/chromium", args: ["--no-sandbox"] });
try {
  const l = await loads(browser, site.url);
  console.log(`load to the first wizard view: ${fmt(l.wizard, 1)} ms (empty document ${fmt(l.empty, 1)} ms, ${fmt(l.wizard / l.empty, 1)}x)`);
  const base = await reducerBaseline();
  const e = await events(browser, site.url);
  console.log(
    `${fmt(EVENTS)} install-progress events: ${fmt(e.batched, 1)} ms in one task, ${fmt(e.separate, 1)} ms one task each ` +
      `(reducer alone ${fmt(base, 2)} ms; ${fmt(e.separate / EVENTS, 3)} ms an event; page shows "${e.shown}")`,
  );
  let plain = 0;
  let br = 0;
  for (const s of sizes()) {
    plain += s.plain;
    br += s.brotli;
    console.log(`${s.key}: ${fmt(s.plain)} B plain, ${fmt(s.gzip)} B gzip, ${fmt(s.brotli)} B Brotli (${fmt((100 * s.brotli) / s.plain, 1)} %)`);
  }
  console.log(`all three: ${fmt(plain)} B plain, ${fmt(br)} B Brotli (${fmt((100 * br) / plain, 1)} %)`);
} finally {
  await browser.close();
  await site.close();
}
