// A stand-in page for the shell's tests: it exercises the bridge once and
// reports what it saw in the document title, which the shell logs.
const api = window.__ORBANA__;
const report = (text) => { document.title = text; };
const mark = () => { document.getElementById("root").textContent = "ready"; };

async function settle(promise) {
  try { return { ok: true, value: await promise }; } catch (e) { return { ok: false, value: String(e) }; }
}

// Round-trip times in ms of `rounds` calls each: a resolved promise inside
// the page (the baseline), a sync command and an async one.
async function bench(rounds) {
  const time = async (fn) => {
    // The page's clock is coarse (whole milliseconds here), so the mean
    // comes from the whole run and the percentiles are of that clock.
    const t = [];
    const begin = performance.now();
    for (let i = 0; i < rounds; i++) {
      const start = performance.now();
      await fn();
      t.push(performance.now() - start);
    }
    const mean = (performance.now() - begin) / rounds;
    t.sort((a, b) => a - b);
    return { mean, p50: t[Math.floor(t.length * 0.5)], p99: t[Math.min(t.length - 1, Math.floor(t.length * 0.99))] };
  };
  return {
    baseline: await time(() => Promise.resolve(1)),
    sync: await time(() => api.invoke("is_launcher_mode", {})),
    async: await time(() => settle(api.invoke("open_console", {}))),
  };
}

async function main() {
  if (!api) { report("RESULT " + JSON.stringify({ bridge: false })); return; }
  const out = { bridge: true, platform: api.platform };
  out.launcher = await settle(api.invoke("is_launcher_mode", {}));
  out.installed = await settle(api.invoke("check_installed"));
  out.unknown = await settle(api.invoke("checkInstalled", {}));
  out.badArgs = await settle(api.invoke("get_disk_space", {}));
  out.refusedPlugin = await settle(api.invoke("plugin:window|set_title", { title: "x" }));
  const params = new URLSearchParams(location.search);
  const installDir = params.get("install");
  if (installDir) {
    // Every progress event must arrive before the reply it belongs to.
    const order = [];
    const unlisten = await api.listen("install-progress", (e) => order.push(e.payload.step + ":" + e.payload.status));
    const config = { installDir, installMode: "fresh", dependencies: [], database: { type: "sqlite" },
                     serverPort: 26399, createShortcut: false, launchNow: false, webPort: 1 };
    const r = await settle(api.invoke("start_installation", { config }));
    order.push("reply:" + (r.ok ? "success=" + r.value.success : "failed " + r.value));
    await unlisten();
    out.install = order;
  }
  if (params.get("boxes")) {
    // The page's own boxes are the desktop's, answered by the test build.
    out.confirm = window.confirm("继续安装？");
    window.alert("已完成");
  }
  if (params.get("plugins")) {
    // The store counts this program's starts; the first start restarts it.
    const store = (cmd, args) => api.invoke("plugin:store|" + cmd, args);
    const rid = await store("load", { path: "fixture.json", defaults: { starts: 0 } });
    const starts = (await store("get", { rid, key: "starts" })) + 1;
    await store("set", { rid, key: "starts", value: starts });
    if (starts === 1) {
      out.restart = await settle(api.invoke("plugin:process|restart", {}));
    }
    out.store = await store("entries", { rid });
  }
  const rounds = Number(params.get("bench") || 0);
  if (rounds > 0) out.bench = await bench(rounds);
  mark();
  report("RESULT " + JSON.stringify(out));
  // Leaving the embedded origin must not be possible.
  if (params.get("leave")) setTimeout(() => { location.href = params.get("leave"); }, 100);
  const code = params.get("exit");
  if (code !== null) setTimeout(() => { api.invoke("plugin:process|exit", { code: Number(code) }); }, 300);
}
main();
