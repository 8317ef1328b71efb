// The browser suite's handles on the server beside the page: its routes, a
// confirmation the page asks, a thread with a question waiting. Each takes
// the suite's shared handles (tests/web/browser_suite.mjs).
import fs from "node:fs";
import path from "node:path";
import assert from "node:assert/strict";

export function suiteApi(suite) {
  const page = () => suite.page;
  const api = async (method, p, body) => {
    const r = await fetch(`${suite.base}/api/v1${p}`, {
      method,
      headers: { "Content-Type": "application/json", "X-User-ID": "tester" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    return { status: r.status, body: await r.json().catch(() => null) };
  };
  const ok = async (method, p, body) => {
    const r = await api(method, p, body);
    assert.ok(r.status < 300, `${method} ${p}: ${r.status} ${JSON.stringify(r.body)}`);
    return r.body;
  };
  // Waits for `check` to hold, polling the server.
  const until = async (what, check) => {
    const end = Date.now() + suite.waitMs;
    while (!(await check())) {
      assert.ok(Date.now() < end, what);
      await new Promise((r) => setTimeout(r, 100));
    }
  };
  const pendingTasks = async () => (await ok("GET", "/human-tasks?status=pending")) ?? [];
  // The badge on page `p` counts what the server has pending, once it has
  // caught up; `when` names the moment in a failure.
  const badgeFollows = async (p, when) => {
    const want = (await pendingTasks()).length;
    const badge = p.getByTestId("waiting-badge");
    if (want === 0) await badge.waitFor({ state: "detached" });
    else await badge.filter({ hasText: new RegExp(`^${want}$`) }).waitFor();
    assert.equal(want === 0 ? 0 : Number(await badge.innerText()), want, `${when}: the badge`);
  };
  const projectId = async () => (await ok("GET", `/threads/${suite.threadId}`)).projectId;
  const newThread = async (name) => ok("POST", `/threads/project/${await projectId()}`, { name });
  let axeSource = null;
  // axe's critical and serious findings on page `p` as it is, light and
  // dark, each named with `name` and the scheme.
  const axeFindings = async (p, name) => {
    axeSource ??= fs.readFileSync(path.join(suite.src, "webui", "node_modules", "axe-core", "axe.min.js"), "utf8");
    const found = [];
    await p.evaluate(axeSource);
    for (const scheme of ["light", "dark"]) {
      await p.emulateMedia({ colorScheme: scheme });
      const v = await p.evaluate(async () => {
        const r = await window.axe.run(document, { resultTypes: ["violations"] });
        return r.violations
          .filter((x) => x.impact === "critical" || x.impact === "serious")
          .map((x) => `${x.impact} ${x.id}: ${x.nodes.slice(0, 3).map((n) => n.target.join(" ")).join(" | ")}`);
      });
      for (const x of v) found.push(`${name} ${scheme}: ${x}`);
    }
    await p.emulateMedia({ colorScheme: null });
    return found;
  };
  return {
    api,
    ok,
    axeFindings,
    until,
    pendingTasks,
    badgeFollows,
    newThread,
    // The text of the next confirmation the page asks; the suite accepts it.
    nextDialog: (p = page()) =>
      new Promise((resolve, reject) => {
        const timer = setTimeout(() => {
          p.off("dialog", seen);
          reject(new Error("the page asked nothing"));
        }, suite.waitMs);
        const seen = (d) => {
          clearTimeout(timer);
          resolve(d.message());
        };
        p.once("dialog", seen);
      }),
    // A role named `name` (mentioned as "@name") whose own OpenCode base
    // agent asks and keeps its run going while it waits; `tag` names its
    // files and base agent apart; `env` sets more of the fake's variables.
    askingOpenCodeRole: async (name, role, tag, env = {}) => {
      const fake = path.join(path.dirname(suite.fakeClaudeBin), "fake-opencode");
      const cli = path.join(suite.root, `asking-opencode-${tag}`);
      const vars = Object.entries({ FAKE_CLI_MODE: "question", ...env }).map(([k, v]) => `${k}='${v}'`);
      fs.writeFileSync(cli, `#!/bin/sh\n${vars.join(" ")} exec ${fake} "$@"\n`, { mode: 0o755 });
      const base = await ok("POST", "/base-agents", { name: `提问的 OpenCode ${tag}`, type: "open_code", cliPath: cli });
      return ok("POST", "/agents", {
        name,
        role,
        description: "",
        systemPrompt: "你会向用户提问。",
        baseAgentId: base.id,
        mentionPatterns: [`@${name}`],
      });
    },
    // A new thread of the suite's project whose agent has asked; its task
    // is pending.
    askInNewThread: async (name) => {
      const t = await newThread(name);
      await ok("POST", `/messages/thread/${t.id}`, { content: "[[question]] 请提问" });
      await until("no task for the question", async () => (await pendingTasks()).some((x) => x.threadId === t.id));
      return t;
    },
  };
}
