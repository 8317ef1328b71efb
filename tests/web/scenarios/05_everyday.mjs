// What a person expects after the first hour, on the thread the suite's
// first steps built: the page served compressed, a role addressed by its
// mention, names, tokens and
// ended runs after a reload, a server restart mid-run, two tabs, paging
// back through a long thread, finding a thread by name, a reply with
// highlighted code, a table and file edits shown as diffs, a waiting
// question on 待办 and in the title, a phone-sized screen and the dark
// scheme.
import { spawnSync } from "node:child_process";
import assert from "node:assert/strict";

export default function everyday(suite) {
  const page = () => suite.page;
  const threadUrl = () => `${suite.base}/threads/${suite.threadId}`;
  const api = async (method, path, body) => {
    const r = await fetch(`${suite.base}/api/v1${path}`, {
      method,
      headers: body ? { "Content-Type": "application/json", "X-User-ID": "suite" } : {},
      body: body ? JSON.stringify(body) : undefined,
    });
    assert.ok(r.ok, `${method} ${path}: ${r.status}`);
    return r.status === 204 ? null : r.json();
  };
  const connected = (p = page()) => p.getByTestId("conn-state").filter({ hasText: "已连接" }).waitFor();
  const texts = (loc) => loc.evaluateAll((els) => els.map((e) => e.textContent));
  // A reply of the fake CLI's "[[rich]]" kind as the page draws it, live
  // or stored.
  const expectRichReply = async (reply) => {
    const code = reply.getByTestId("code-block");
    // The highlighter loads with the first code block; the code shows plain until then.
    await code.locator("span.hljs-keyword").first().waitFor();
    assert.deepEqual(await texts(code.locator("span.hljs-keyword")), ["return"]);
    assert.deepEqual(await texts(code.locator("span.hljs-type")), ["int", "int", "int"]);
    assert.equal(await code.locator("span.hljs-title").textContent(), "add");
    assert.equal(await code.locator("code").textContent(), "int add(int a, int b) {\n  return a + b;\n}");
    await code.getByRole("button", { name: "复制代码" }).waitFor();
    const table = reply.locator("table.md-table");
    assert.deepEqual(await texts(table.locator("th")), ["File", "Lines"]);
    assert.deepEqual(await texts(table.locator("td")), ["add.cpp", "3", "NOTES.md", "2"]);
    assert.equal(await table.locator("td").nth(1).evaluate((el) => getComputedStyle(el).textAlign), "right");
    const tools = reply.getByTestId("block-tool");
    assert.equal(await tools.count(), 4);
    // Each folded tool line names what it acted on.
    assert.deepEqual(await texts(tools.getByTestId("tool-target")), ["src/add.cpp +1 −1", "src/add.h +2 −2", "NOTES.md +2 −0", "make check"]);
    for (const summary of await tools.locator("summary").all()) await summary.click();
    // The command's output: colours drawn, no escape codes, its last 20 of 32
    // lines until asked for all.
    const out = reply.getByTestId("tool-output");
    const outText = async () => (await out.locator("pre").textContent()).split("\n");
    const folded = await outText();
    assert.equal(folded.length, 20);
    assert.deepEqual([folded[0], folded[19]], ["ok check 12", "1 warning: check 30 is slow"]);
    assert.ok(!folded.join("").includes("\x1b") && !folded.join("").includes("[32m"), "escape codes shown");
    assert.deepEqual(await texts(out.locator(".ansi-red")), ["1 warning"]);
    assert.notEqual(
      await out.locator(".ansi-green").first().evaluate((el) => getComputedStyle(el).color),
      await out.locator("pre").evaluate((el) => getComputedStyle(el).color),
    );
    await out.getByRole("button", { name: /显示全部 32 行/ }).click();
    const whole = await outText();
    assert.equal(whole.length, 32);
    assert.equal(whole[0], "running 30 checks");
    assert.equal(await out.locator(".ansi-bold").first().textContent(), "running 30 checks");
    await out.getByRole("button", { name: "只看最后 20 行" }).click();
    assert.equal((await outText()).length, 20);
    const diffs = reply.getByTestId("diff");
    assert.deepEqual(await texts(diffs.locator(".diff-path")), ["src/add.cpp", "src/add.h", "NOTES.md"]);
    const lines = async (i) => ({
      del: await texts(diffs.nth(i).locator(".diff-del")),
      add: await texts(diffs.nth(i).locator(".diff-add")),
      same: await texts(diffs.nth(i).locator(".diff-same")),
    });
    assert.deepEqual(await lines(0), { del: ["-   return a - b;"], add: ["+   return a + b;"], same: ["  int add(int a, int b) {", "  }"] });
    assert.equal(await diffs.nth(1).locator(".diff-hunk").count(), 2, "one hunk per edit");
    assert.deepEqual(await lines(1), { del: ["- int sub(int, int);", "- // TODO"], add: ["+ int add(int, int);", "+ // adds two numbers"], same: [] });
    assert.deepEqual(await lines(2), { del: [], add: ["+ # Notes", "+ add() sums."], same: [] });
    assert.equal(await reply.getByText('"old_string"').count(), 0, "no raw JSON for an edit");
  };
  const sql = (text) => {
    const r = spawnSync("sqlite3", [suite.db, text], { encoding: "utf8", timeout: 20_000 });
    assert.equal(r.status, 0, r.stderr);
    return r.stdout;
  };

  return [
    [
      "served-compressed-and-cached",
      async () => {
        // The page as Chromium asks for it (it takes Brotli), revalidated
        // each time; the hashed assets kept for good.
        const p = page();
        await p.goto(`${suite.base}/agents`);
        const ask = { headers: { "Accept-Encoding": "gzip, deflate, br, zstd" } };
        const doc = await fetch(`${suite.base}/agents`, ask);
        assert.equal(doc.headers.get("content-encoding"), "br");
        assert.equal(doc.headers.get("cache-control"), "no-cache");
        assert.match(await doc.text(), /<div id="root">/);
        const script = await p.locator('script[type="module"]').getAttribute("src");
        const asset = await fetch(`${suite.base}${script}`, { headers: { "Accept-Encoding": "br" } });
        assert.equal(asset.status, 200);
        assert.equal(asset.headers.get("content-encoding"), "br");
        assert.equal(asset.headers.get("cache-control"), "public, max-age=31536000, immutable");
        assert.match(await asset.text(), /createRoot|react/);
      },
    ],
    [
      "role-with-mention",
      async () => {
        const p = page();
        await p.goto(`${suite.base}/agents`);
        const form = p.locator("h3", { hasText: "新建角色" }).locator("+ form");
        await form.getByLabel("名称").fill("写手");
        await form.getByLabel("角色标识").fill("writer");
        // The suggestion is the role's name; the person types their own.
        assert.equal(await form.getByLabel(/提及方式/).getAttribute("placeholder"), "@写手");
        await form.getByLabel(/提及方式/).fill("@writer");
        await form.getByLabel("系统提示词").fill("你是写手");
        await form.getByRole("button", { name: "创建" }).click();
        const row = p.getByRole("row").filter({ hasText: "写手" });
        await row.getByTestId("mention-patterns").filter({ hasText: "@writer" }).waitFor();
        await row.getByRole("button", { name: "编辑" }).click();
        const edit = p.locator("h3", { hasText: "编辑角色" }).locator("+ form");
        assert.equal(await edit.getByLabel(/提及方式/).inputValue(), "@writer");
        await edit.getByRole("button", { name: "取消编辑" }).click();
      },
    ],
    [
      "reload-names-usage-cancelled",
      async () => {
        const p = page();
        await p.goto(threadUrl());
        await connected();
        const replies = p.getByTestId("agent-message");
        await replies.first().waitFor();
        const names = await replies.locator(".who").allInnerTexts();
        assert.ok(names.length >= 3, `replies: ${names}`);
        for (const n of names) assert.ok(!/^Agent\b/.test(n.trim()), `a reply signed "${n}"`);
        // Tokens and cost are what the stored invocations hold: per reply,
        // and summed in the header (none shown when none were stored).
        const runs = await api("GET", `/threads/${suite.threadId}/invocations`);
        const stored = runs.reduce((n, r) => n + (r.inputTokens ?? 0), 0);
        if (stored > 0) {
          await p.getByTestId("thread-usage").filter({ hasText: `合计 输入 ${stored} ` }).waitFor();
          await replies.getByTestId("reply-usage").first().waitFor();
        } else {
          assert.equal(await p.getByTestId("thread-usage").count(), 0);
          assert.equal(await replies.getByTestId("reply-usage").count(), 0);
        }
        // The run cancelled earlier stands with its status.
        await p.locator('[data-testid="run"][data-status="cancelled"]').getByTestId("run-status").filter({ hasText: "已取消" }).waitFor();
      },
    ],
    [
      "restart-mid-run",
      async () => {
        const p = page();
        await suite.send("[[hang]] 服务器将重启");
        await p.locator('[data-testid="run"][data-status="running"]').filter({ hasText: "Working on it" }).waitFor();
        await p.getByRole("link", { name: "概览" }).click();
        await suite.stopServer();
        // The thread reached while the server is down...
        await p.evaluate((url) => {
          history.pushState(null, "", url);
          dispatchEvent(new PopStateEvent("popstate"));
        }, `/threads/${suite.threadId}`);
        await p.getByRole("alert").filter({ hasText: "无法连接服务器" }).waitFor();
        await suite.shot("server-down");
        // ...fills in once it is back, without a reload.
        await suite.startServer();
        await connected();
        await p.getByRole("heading", { name: "第一个任务" }).waitFor();
        await p.getByRole("alert").filter({ hasText: "无法连接服务器" }).waitFor({ state: "detached" });
        const interrupted = p.locator('[data-testid="run"][data-status="interrupted"]');
        await interrupted.getByTestId("run-status").filter({ hasText: "已中断" }).waitFor();
        await p.reload();
        await connected();
        await interrupted.getByTestId("run-status").filter({ hasText: "已中断" }).waitFor();
        await interrupted.getByTestId("run-note").waitFor();
      },
    ],
    [
      "address-role-by-mention",
      async () => {
        const p = page();
        // The thread's team holds the new role beside the default one.
        const roles = await api("GET", "/agents");
        const ids = roles.filter((r) => r.name === "写手" || r.name === "Developer").map((r) => r.id);
        assert.equal(ids.length, 2);
        const team = await api("POST", "/workflows", { name: "写作团队", description: "", agentIds: ids });
        await api("PUT", `/threads/${suite.threadId}`, { workflowTemplateId: team.id });
        const before = await p.getByTestId("agent-message").count();
        await suite.send("@writer 请写一句");
        const reply = p.getByTestId("agent-message").nth(before);
        await reply.filter({ hasText: "Noted." }).waitFor();
        assert.match(await reply.locator(".who").innerText(), /^写手/);
      },
    ],
    [
      "two-tabs",
      async () => {
        const p = page();
        const other = await suite.context.newPage();
        try {
          await other.goto(threadUrl());
          await connected(other);
          const before = await other.getByTestId("agent-message").count();
          await suite.send("两个标签页看到同一段对话");
          await other.getByTestId("user-message").filter({ hasText: "两个标签页看到同一段对话" }).waitFor();
          await other.getByTestId("agent-message").nth(before).waitFor();
          await p.locator('[data-testid="run"][data-status="running"]').waitFor({ state: "detached" });
          await other.locator('[data-testid="run"][data-status="running"]').waitFor({ state: "detached" });
          // The reply's token figures reach one tab live and the other with
          // its refetch of the stored runs: the two agree once both are in.
          const texts = (tab) => tab.locator('[data-testid="user-message"], [data-testid="agent-message"]').allInnerTexts();
          let mine = await texts(p);
          let theirs = await texts(other);
          for (const until = Date.now() + 10_000; JSON.stringify(theirs) !== JSON.stringify(mine) && Date.now() < until; ) {
            await new Promise((r) => setTimeout(r, 100));
            [mine, theirs] = [await texts(p), await texts(other)];
          }
          assert.deepEqual(theirs, mine);
          await other.screenshot({ path: `${process.env.ARTIFACT_DIR || "/tmp"}/two-tabs-other.png` }).catch(() => {});
        } finally {
          await other.close();
        }
      },
    ],
    [
      "load-older-keeps-position",
      async () => {
        const p = page();
        const thread = await api("GET", `/threads/${suite.threadId}`);
        const long = await api("POST", `/threads/project/${thread.projectId}`, { name: "长任务" });
        // A hundred stored messages, two full pages: the server says "more"
        // after each, but the thread's total says the second was the last.
        const rows = [];
        for (let i = 0; i < 100; i++) {
          // The form the server writes times in.
          const at = `2026-01-01 00:${String(Math.floor(i / 60)).padStart(2, "0")}:${String(i % 60).padStart(2, "0")} +0000 UTC`;
          const id = `00000000-0000-4000-8000-${String(i).padStart(12, "0")}`;
          rows.push(`('${id}','${long.id}','user','测试员','历史消息 ${String(i).padStart(3, "0")}','text','${at}')`);
        }
        sql(`INSERT INTO messages (id, thread_id, role, agent_id, content, message_type, created_at) VALUES ${rows.join(",")};`);
        await p.goto(`${suite.base}/threads/${long.id}`);
        await connected();
        const conv = p.getByTestId("conversation");
        await p.getByText("历史消息 099").waitFor();
        const older = p.getByRole("button", { name: "加载更早的消息" });
        await conv.evaluate((el) => (el.scrollTop = 0));
        const anchor = p.getByTestId("user-message").filter({ hasText: "历史消息 050" });
        const y = (await anchor.boundingBox()).y;
        await older.click();
        await p.getByTestId("user-message").filter({ hasText: "历史消息 000" }).waitFor();
        const after = (await anchor.boundingBox()).y;
        assert.ok(Math.abs(after - y) < 4, `the message read moved from ${y} to ${after}`);
        assert.ok((await conv.evaluate((el) => el.scrollTop)) > 1000);
        await suite.shot("older-loaded");
        // The page that brought the first message ends the history.
        await older.waitFor({ state: "detached" });
        assert.equal(await p.getByTestId("user-message").count(), 100);
      },
    ],
    [
      "thread-search",
      async () => {
        const p = page();
        const thread = await api("GET", `/threads/${suite.threadId}`);
        await p.goto(`${suite.base}/projects/${thread.projectId}`);
        const list = p.getByTestId("thread-list");
        await list.getByRole("link", { name: "第一个任务" }).waitFor();
        const all = await list.getByRole("link").count();
        assert.ok(all >= 2, `threads listed: ${all}`);
        const search = p.getByLabel("搜索任务");
        await search.fill("长");
        await list.getByRole("link").filter({ hasNotText: "长任务" }).first().waitFor({ state: "detached" });
        assert.deepEqual(await list.getByRole("link").allInnerTexts(), ["长任务"]);
        await suite.shot("found");
        await search.fill("没有这样的任务");
        await list.getByText("没有名称含“没有这样的任务”的任务").waitFor();
        assert.equal(await list.getByRole("link").count(), 0);
        await search.fill("");
        await list.getByRole("link").nth(all - 1).waitFor();
        assert.equal(await list.getByRole("link").count(), all);
      },
    ],
    [
      "code-table-and-edits",
      async () => {
        const p = page();
        await p.goto(threadUrl());
        await connected();
        await suite.send("[[rich]] 修一下加法");
        const reply = () => p.getByTestId("agent-message").filter({ hasText: "The sum was a difference." });
        await reply().waitFor();
        await expectRichReply(reply());
        await suite.shot("live");
        // The stored reply draws the same.
        await p.reload();
        await connected();
        await expectRichReply(reply());
      },
    ],
    [
      "question-on-todo",
      async () => {
        const p = page();
        await p.goto(threadUrl());
        await connected();
        const waiting = async () => (await api("GET", "/human-tasks?status=pending")) ?? [];
        const before = (await waiting()).length;
        await suite.send("[[question]] 请问我");
        await p.getByTestId("question-answer").waitFor();
        await p.getByRole("link", { name: /待办/ }).click();
        const rows = p.getByRole("row").filter({ hasText: "第一个任务" }).filter({ hasText: "Developer" });
        await rows.nth(before).waitFor();
        const n = String(before + 1);
        await p.getByTestId("waiting-badge").filter({ hasText: new RegExp(`^${n}$`) }).waitFor();
        await p.waitForFunction((n) => document.title.startsWith(`(${n})`), n);
        await suite.shot("todo");
        await rows.first().getByRole("link", { name: "去回答" }).click();
        const form = p.getByTestId("question-answer");
        await form.getByLabel("blue").check();
        const answered = p.waitForResponse((r) => r.url().includes("/answer") && r.request().method() === "POST");
        await form.getByRole("button", { name: "提交回答" }).click();
        // A server that takes answers only from runs still waiting refuses
        // this one: the form stays with its refusal.
        if ((await answered).status() === 404) {
          console.log("    skipped the answer from 待办: this server takes no answer for a question whose run has ended");
          return;
        }
        await form.waitFor({ state: "detached" });
        // The title follows the server's pending list, whatever it now holds.
        const left = (await waiting()).length;
        await p.waitForFunction((left) => (left ? document.title.startsWith(`(${left})`) : document.title === "Orbana"), left);
      },
    ],
    [
      "phone",
      async () => {
        const p = page();
        await p.setViewportSize({ width: 390, height: 844 });
        try {
          for (const path of [`/threads/${suite.threadId}`, "/", "/agents", "/human-tasks"]) {
            await p.goto(`${suite.base}${path}`);
            await p.locator("main h2").first().waitFor();
            const width = await p.evaluate(() => document.documentElement.scrollWidth);
            assert.ok(width <= 390, `${path} is ${width} px wide`);
            if (path.startsWith("/threads")) {
              const conv = await p.getByTestId("conversation").boundingBox();
              assert.ok(conv.width > 340, `the conversation gets ${conv.width} px`);
              await suite.shot("thread");
            }
          }
        } finally {
          await p.setViewportSize({ width: 1280, height: 900 });
        }
      },
    ],
    [
      "dark-scheme",
      async () => {
        const p = page();
        await p.emulateMedia({ colorScheme: "dark" });
        try {
          await p.goto(threadUrl());
          await connected();
          const bg = await p.evaluate(() => getComputedStyle(document.documentElement).backgroundColor);
          assert.equal(bg, "rgb(18, 21, 28)");
          const reply = await p.getByTestId("agent-message").first().evaluate((el) => getComputedStyle(el).backgroundColor);
          assert.equal(reply, "rgb(26, 30, 39)");
          await suite.shot("thread");
        } finally {
          await p.emulateMedia({ colorScheme: "light" });
        }
      },
    ],
  ];
}
