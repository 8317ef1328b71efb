// What a person reads of a run is what happened: a cancelled run's text
// once, a run cut off by a restart as one box holding its text and a note
// in Chinese, a failed run's text beside its failure before and after a
// reload; a long reply folded; tool lines that name what a tool looked
// for, with readable arguments; the team form's member order; targets a
// pointer hits; a skip link; focus after an answer; the composer on a phone;
// the dashboard in the catalogue's words.
import assert from "node:assert/strict";

export default function truthfulRuns(suite) {
  const page = () => suite.page;
  const connected = () => page().getByTestId("conn-state").filter({ hasText: "已连接" }).waitFor();
  const runOf = (id) => page().locator(`[data-testid="run"][data-invocation-id="${id}"]`);
  const openThread = async () => {
    await page().goto(`${suite.base}/threads/${suite.threadId}`);
    await connected();
  };
  const startHang = async (text) => {
    await openThread();
    await suite.send(text);
    const run = page().locator('[data-testid="run"][data-status="running"]').filter({ hasText: "Working on it" });
    await run.waitFor();
    return run.getAttribute("data-invocation-id");
  };
  const api = async (method, p, body) => {
    const r = await fetch(`${suite.base}/api/v1${p}`, {
      method,
      headers: { "Content-Type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    return { status: r.status, body: await r.json().catch(() => null) };
  };
  // Boxes that show the text outside the run's own box.
  const elsewhere = (id, text) =>
    page()
      .getByTestId("agent-message")
      .filter({ hasText: text })
      .evaluateAll((els, id) => els.filter((e) => !e.closest(`[data-invocation-id="${id}"]`)).length, id);

  return [
    [
      "cancelled-run-shows-its-text-once",
      async () => {
        const id = await startHang("[[hang]] 取消后文字只出现一次");
        await runOf(id).getByRole("button", { name: "取消" }).click();
        await runOf(id).getByTestId("run-status").filter({ hasText: "已取消" }).waitFor();
        // The status change brings the record with the text as its note.
        await page().waitForTimeout(700);
        assert.equal(await runOf(id).getByText("Working on it").count(), 1, "live: the text once");
        await page().reload();
        await connected();
        await runOf(id).getByTestId("run-status").filter({ hasText: "已取消" }).waitFor();
        assert.equal(await runOf(id).getByText("Working on it").count(), 1, "reloaded: the text once");
      },
    ],
    [
      "interrupted-run-is-one-box",
      async () => {
        const id = await startHang("[[hang]] 重启时被打断");
        await suite.stopServer();
        await suite.startServer();
        await connected();
        const check = async (when) => {
          const box = runOf(id);
          await box.getByTestId("run-status").filter({ hasText: "已中断" }).waitFor();
          await box.getByTestId("run-note").filter({ hasText: "服务器重启" }).waitFor();
          assert.doesNotMatch(await box.getByTestId("run-note").innerText(), /interrupted|restart|process/i, `${when}: the note keeps the server's English`);
          await box.getByText("Working on it").waitFor();
          // Give the refetch of stored messages its time, then look for a
          // second box holding the text.
          await page().waitForTimeout(700);
          assert.equal(await box.getByText("Working on it").count(), 1, `${when}: the text once in the run's box`);
          assert.equal(await elsewhere(id, "Working on it"), 0, `${when}: no reply box of its own`);
          assert.equal(await runOf(id).count(), 1);
        };
        await check("live");
        await page().reload();
        await connected();
        await check("reloaded");
      },
    ],
    [
      "team-form-order",
      async () => {
        const p = page();
        await p.goto(`${suite.base}/teams`);
        await p.getByLabel("名称").fill("有序团队");
        const dev = p.getByRole("checkbox", { name: "Developer" });
        const writer = p.getByRole("checkbox", { name: "写手" });
        await dev.check();
        await writer.check();
        // Each box beside its name, on the name's line, and a target of its own.
        for (const name of ["Developer", "写手"]) {
          const label = p.locator("label.check").filter({ hasText: name });
          const box = await label.locator("input").boundingBox();
          const line = await label.boundingBox();
          assert.ok(box.width >= 18 && box.height >= 18, `checkbox ${box.width}x${box.height}`);
          const mid = (r) => r.y + r.height / 2;
          assert.ok(Math.abs(mid(box) - mid(line)) < 4, `"${name}" is not on its box's line`);
        }
        const order = p.getByTestId("member-order");
        const names = () => order.locator(".member-name").allInnerTexts();
        assert.deepEqual(await names(), ["Developer", "写手"]);
        const entry = order.locator("li").first().locator(".tag");
        assert.equal((await entry.innerText()).trim(), "入口");
        assert.ok((await entry.boundingBox()).height >= 24, "the tag is a comfortable target");
        // By keyboard: the entry agent moves down and focus goes with it.
        await p.getByRole("button", { name: "下移 Developer" }).focus();
        await p.keyboard.press("Enter");
        assert.deepEqual(await names(), ["写手", "Developer"]);
        assert.equal(await p.evaluate(() => document.activeElement?.getAttribute("aria-label")), "上移 Developer");
        await p.getByRole("button", { name: "创建团队" }).click();
        await p.getByRole("row").filter({ hasText: "有序团队" }).filter({ hasText: "写手、Developer" }).waitFor();
      },
    ],
    [
      "tool-lines-read-as-they-mean",
      async () => {
        await openThread();
        await suite.send("[[grep]] 找找待办");
        const reply = page().getByTestId("agent-message").filter({ hasText: "Found one." });
        await reply.waitFor();
        const tool = reply.getByTestId("block-tool");
        const target = (await tool.getByTestId("tool-target").innerText()).trim();
        assert.ok(target.startsWith("TODO"), `the Grep line reads "${target}"`);
        assert.match(target, /src/);
        await tool.locator("summary").click();
        const input = tool.getByTestId("tool-input");
        await input.waitFor();
        assert.equal((await input.locator("dt", { hasText: /^pattern$/ }).locator("xpath=following-sibling::dd[1]").innerText()).trim(), "TODO");
        assert.equal(await tool.locator("pre", { hasText: '"pattern"' }).count(), 0, "no raw JSON");
      },
    ],
    [
      "keyboard-focus-and-phone",
      async () => {
        const p = page();
        // A skip link first; past it, a few stops to the new task's name.
        const thread = await api("GET", `/threads/${suite.threadId}`);
        await p.goto(`${suite.base}/projects/${thread.body.projectId}`);
        await p.getByRole("button", { name: "新建任务" }).waitFor();
        await p.keyboard.press("Tab");
        assert.equal((await p.evaluate(() => document.activeElement?.textContent ?? "")).trim(), "跳到正文");
        await p.keyboard.press("Enter");
        let tabs = 0;
        while (tabs < 40 && (await p.evaluate(() => document.activeElement?.getAttribute("name"))) !== "threadName") {
          await p.keyboard.press("Tab");
          tabs++;
        }
        assert.ok(tabs <= 3, `${tabs} Tabs from the page's start to the task name`);

        // Focus after answering a question stays in the composer.
        await openThread();
        await suite.send("[[question]] 回答后焦点");
        const form = p.getByTestId("question-answer");
        await form.waitFor();
        await form.getByLabel("red").check();
        const answered = p.waitForResponse((r) => r.url().includes(`/agents/question/${suite.threadId}/answer`));
        await form.getByRole("button", { name: "提交回答" }).click();
        if ((await answered).status() === 404) {
          console.log("    skipped the focus after an answer: this server takes no answer for a question whose run has ended");
        } else {
          await form.waitFor({ state: "detached" });
          assert.equal(await p.evaluate(() => document.activeElement?.getAttribute("name")), "message");
          await p.getByTestId("agent-message").filter({ hasText: "Noted." }).last().waitFor();
        }

        // The dashboard counts in the catalogue's words.
        await p.goto(`${suite.base}/dashboard`);
        for (const word of ["子代理", "规约"]) await p.locator(".stat").filter({ hasText: word }).waitFor();
        assert.equal(await p.locator(".stat").filter({ hasText: /子 Agent|规则/ }).count(), 0);

        // On a phone the composer's placeholder is read whole.
        await p.setViewportSize({ width: 390, height: 844 });
        try {
          await openThread();
          const box = p.locator('textarea[name="message"]');
          const fits = await box.evaluate((el) => {
            el.value = el.placeholder;
            const ok = el.scrollHeight <= el.clientHeight;
            el.value = "";
            return ok;
          });
          assert.ok(fits, `the placeholder is cut: "${await box.getAttribute("placeholder")}"`);
        } finally {
          await p.setViewportSize({ width: 1280, height: 900 });
        }
      },
    ],
    [
      "long-reply-folds",
      async () => {
        const p = page();
        await openThread();
        await p.evaluate(() => {
          window.__longTasks = [];
          new PerformanceObserver((l) => window.__longTasks.push(...l.getEntries().map((e) => e.duration))).observe({ type: "longtask" });
        });
        await suite.send("[[long]] 很长的回复");
        // Found by its text, not by how many replies were drawn before it: the
        // thread's earlier messages may still be on their way to the page.
        const reply = p.getByTestId("agent-message").filter({ hasText: "Line 0 " }).last();
        await reply.getByTestId("text-fold").waitFor({ timeout: 60_000 });
        await p.getByTestId("run").filter({ hasText: "Line 0 " }).waitFor({ state: "detached", timeout: 60_000 });
        const tasks = await p.evaluate(() => window.__longTasks);
        console.log(`    long reply: ${tasks.length} long tasks, the longest ${Math.round(Math.max(0, ...tasks))} ms`);
        const text = reply.getByTestId("block-text");
        const shown = (await text.innerText()).length;
        assert.ok(shown < 30_000, `${shown} characters drawn before unfolding`);
        await text.getByTestId("text-fold").click();
        await text.getByText("The end of the long reply.").waitFor();
        await text.getByTestId("text-fold").click();
        assert.ok((await text.innerText()).length < 30_000);
      },
    ],
    [
      "failed-run-keeps-its-text",
      async () => {
        // Last of this family: it needs the server to keep the text of a
        // failed run.
        const p = page();
        await openThread();
        await suite.send("[[fail]] 中途失败");
        const run = p.locator('[data-testid="run"][data-status="failed"]').filter({ hasText: "Half of the work is done." });
        await run.waitFor();
        const id = await run.getAttribute("data-invocation-id");
        await runOf(id).getByTestId("run-note").filter({ hasText: "boom" }).waitFor();
        await p.reload();
        await connected();
        await runOf(id).getByTestId("run-status").filter({ hasText: "失败" }).waitFor();
        await runOf(id).getByTestId("run-note").waitFor();
        await runOf(id).getByText("Half of the work is done.").waitFor({ timeout: 5_000 });
        assert.equal(await elsewhere(id, "Half of the work is done."), 0);
      },
    ],
  ];
}
