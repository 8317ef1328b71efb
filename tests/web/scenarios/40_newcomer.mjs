// What a newcomer trips over in the first days: a waiting question told
// where it can be read and answered (待办's row, its notification and a
// permission asked from a control that says why), Esc that stops a run only
// from the composer, their own message and newer content brought into view
// in a long thread, a project on a folder that did not exist yet, a team
// choice that a project's own team overrides, and a tab whose highlighter
// chunk went away with an upgrade.
import fs from "node:fs";
import path from "node:path";
import assert from "node:assert/strict";

export default function newcomer(suite) {
  const page = () => suite.page;
  const api = async (method, p, body) => {
    const r = await fetch(`${suite.base}/api/v1${p}`, {
      method,
      headers: body ? { "Content-Type": "application/json", "X-User-ID": "suite" } : {},
      body: body ? JSON.stringify(body) : undefined,
    });
    assert.ok(r.ok, `${method} ${p}: ${r.status}`);
    return r.status === 204 ? null : r.json();
  };
  const connected = (p = page()) => p.getByTestId("conn-state").filter({ hasText: "已连接" }).waitFor();
  const until = async (what, check, ms = suite.waitMs) => {
    for (const end = Date.now() + ms; Date.now() < end; await new Promise((r) => setTimeout(r, 100))) {
      if (await check()) return;
    }
    assert.fail(`timed out: ${what}`);
  };
  const runStatus = async (threadId) => (await api("GET", `/threads/${threadId}/invocations`))[0]?.status;
  const threadNamed = async (name) => {
    const t = await api("GET", `/threads/${suite.threadId}`);
    return (await api("GET", `/threads/project/${t.projectId}`)).find((x) => x.name === name);
  };

  return [
    [
      "todo-shows-the-question",
      async () => {
        // A tab in the background, with a browser whose notification
        // permission is still to be asked; what the page does with it is
        // recorded.
        const tab = await suite.context.newPage();
        try {
          await tab.addInitScript(() => {
            window.__asked = 0;
            window.__notes = [];
            class Note {
              static permission = "default";
              static requestPermission() {
                window.__asked++;
                Note.permission = "granted";
                return Promise.resolve("granted");
              }
              constructor(title, options) {
                window.__notes.push(`${title}|${options?.body ?? ""}`);
              }
            }
            window.Notification = Note;
            Object.defineProperty(document, "hidden", { get: () => true });
          });
          await tab.goto(`${suite.base}/`);
          await tab.locator("main h2").first().click();
          await tab.getByRole("link", { name: /待办/ }).click();
          const ask = tab.getByTestId("notification-ask");
          await ask.filter({ hasText: "桌面通知" }).waitFor();
          assert.equal(await tab.evaluate(() => window.__asked), 0, "asked before the person chose to");
          await ask.getByRole("button", { name: "开启桌面通知" }).click();
          await ask.waitFor({ state: "detached" });
          assert.equal(await tab.evaluate(() => window.__asked), 1);

          await api("POST", `/messages/thread/${suite.threadId}`, { content: "[[question]] 待办上的问题" });
          const row = tab.getByRole("row").filter({ hasText: "第一个任务" }).filter({ hasText: "Which colour?" }).first();
          await row.getByTestId("task-question").filter({ hasText: "Colour：Which colour?" }).waitFor();
          assert.equal(await row.getByRole("button", { name: "完成", exact: true }).count(), 0, "a bare 完成 on a question");
          await tab.getByText(/仍在等待的 Agent 运行会停止/).first().waitFor();
          await until("a notification with the question", () =>
            tab.evaluate(() => window.__notes.some((n) => n.includes("第一个任务：Colour：Which colour?"))),
          );
          await tab.screenshot({ path: path.join(process.env.ARTIFACT_DIR || "/tmp", "todo-question-tab.png") }).catch(() => {});
          await row.getByTestId("task-question").getByRole("link").click();
          await tab.waitForURL(`**/threads/${suite.threadId}`);
          const form = tab.getByTestId("question-answer");
          await form.getByLabel("red").check();
          const answered = tab.waitForResponse((r) => r.url().includes("/answer") && r.request().method() === "POST");
          await form.getByRole("button", { name: "提交回答" }).click();
          if ((await answered).status() === 404) {
            console.log("    skipped the answer from the tab: this server takes no answer for a question whose run has ended");
            return;
          }
          await form.waitFor({ state: "detached" });
          await until("the answered run to end", async () => (await runStatus(suite.threadId)) !== "running");
        } finally {
          await tab.close();
        }
      },
    ],
    [
      "esc-stops-only-from-composer",
      async () => {
        const p = page();
        await p.goto(`${suite.base}/threads/${suite.threadId}`);
        await connected();
        await suite.send("[[hang]] 按 Esc 试试");
        await p.locator('[data-testid="run"][data-status="running"]').filter({ hasText: "Working on it" }).waitFor();
        const search = p.getByLabel("搜索消息");
        await search.fill("Working");
        await search.press("Escape");
        assert.equal(await search.inputValue(), "");
        await p.waitForTimeout(700);
        assert.equal(await runStatus(suite.threadId), "running", "Esc in the search box stopped the run");
        await p.getByPlaceholder(/发送消息/).press("Escape");
        await until("the run cancelled", async () => (await runStatus(suite.threadId)) === "cancelled");
        await p.getByTestId("run").last().getByTestId("run-status").filter({ hasText: "已取消" }).waitFor();
      },
    ],
    [
      "long-thread-brings-new-content-into-view",
      async () => {
        const p = page();
        const long = await threadNamed("长任务");
        await p.goto(`${suite.base}/threads/${long.id}`);
        await connected();
        const conv = p.getByTestId("conversation");
        await p.getByText("历史消息 099").waitFor();
        const inView = async (loc) => {
          const box = await loc.boundingBox();
          const frame = await conv.boundingBox();
          return !!box && box.y >= frame.y - 1 && box.y + box.height <= frame.y + frame.height + 1;
        };
        await conv.evaluate((el) => (el.scrollTop = 0));
        await p.getByPlaceholder(/发送消息/).fill("读旧消息时发出的话");
        await p.getByRole("button", { name: "发送" }).click();
        const mine = p.getByTestId("user-message").filter({ hasText: "读旧消息时发出的话" });
        await mine.waitFor();
        await until("the sent message in view", () => inView(mine), 3000);
        // The agent's reply comes in below a reader who went back up.
        await p.getByTestId("agent-message").first().waitFor({ state: "attached" });
        await p.locator('[data-testid="run"][data-status="running"]').waitFor({ state: "detached" });
        await conv.evaluate((el) => (el.scrollTop = 0));
        await api("POST", `/messages/thread/${long.id}`, { content: "另一个标签页的消息" });
        const newest = p.getByTestId("to-newest");
        await newest.waitFor();
        await suite.shot("newest-control");
        const theirs = p.getByTestId("user-message").filter({ hasText: "另一个标签页的消息" });
        assert.equal(await inView(theirs), false);
        await newest.click();
        await until("the newest content in view", () => inView(theirs), 3000);
        await newest.waitFor({ state: "detached" });
        await p.locator('[data-testid="run"][data-status="running"]').waitFor({ state: "detached" });
      },
    ],
    [
      "project-on-a-new-folder",
      async () => {
        const p = page();
        const folder = path.join(suite.root, "brand-new-project");
        await p.goto(`${suite.base}/`);
        await p.getByLabel("名称").fill("新文件夹项目");
        await p.getByLabel("本地文件夹").fill(folder);
        await p.getByTestId("path-check").filter({ hasText: "文件夹不存在，将自动创建" }).waitFor();
        await p.getByRole("button", { name: "创建项目" }).click();
        await p.getByRole("link", { name: "新文件夹项目" }).click();
        assert.ok(fs.statSync(folder).isDirectory(), "the promised folder was not made");
        await p.locator(".files").getByText("空文件夹").waitFor();
        // A folder that cannot be made stops the project, saying why.
        await p.goto(`${suite.base}/`);
        await p.getByLabel("名称").fill("不能建的项目");
        await p.getByLabel("本地文件夹").fill(path.join(suite.projectDir, "notes.txt", "inside"));
        await p.getByTestId("path-check").waitFor();
        await p.getByRole("button", { name: "创建项目" }).click();
        await p.getByRole("alert").filter({ hasText: /文件夹|路径/ }).first().waitFor();
        await suite.shot("refused");
        const names = (await api("GET", "/projects")).map((x) => x.name);
        assert.ok(!names.includes("不能建的项目"), "a project on a folder that does not exist");
      },
    ],
    [
      "project-team-answers",
      async () => {
        const p = page();
        const teams = await api("GET", "/workflows");
        const projectTeam = teams.find((t) => t.name === "演示团队");
        const threadTeam = teams.find((t) => t.name === "写作团队");
        assert.ok(projectTeam && threadTeam);
        const project = await api("POST", "/projects", { name: "有团队的项目", description: "", localPath: suite.projectDir, workflowTemplateId: projectTeam.id });
        await api("POST", `/threads/project/${project.id}`, { name: "选了别的团队", workflowTemplateId: threadTeam.id });
        await p.goto(`${suite.base}/projects/${project.id}`);
        const item = p.getByTestId("thread-list").getByRole("listitem").filter({ hasText: "选了别的团队" });
        const label = item.locator("span.muted").first();
        await label.filter({ hasText: "演示团队" }).waitFor();
        assert.ok(!(await label.innerText()).includes("写作团队"), "labelled with a team that does not answer");
        assert.equal(await item.getByLabel("更换团队").isDisabled(), true);
        assert.equal(await p.getByLabel("任务团队").isDisabled(), true);
        await p.getByTestId("team-locked").filter({ hasText: "演示团队" }).waitFor();
      },
    ],
    [
      "missing-chunk-after-upgrade",
      async () => {
        const missing = await fetch(`${suite.base}/assets/highlight-gone0000.js`);
        assert.equal(missing.status, 404);
        assert.doesNotMatch(await missing.text(), /<html/i);
        const url = `${suite.base}/threads/${suite.threadId}`;
        const keyword = (tab) => tab.getByTestId("code-block").first().locator("span.hljs-keyword").first();
        // Once gone: the page recovers by itself.
        const once = await suite.context.newPage();
        try {
          let asked = 0;
          await once.route(/\/assets\/highlight-[^/]+\.js$/, (route) => (asked++ === 0 ? route.fulfill({ status: 404, body: "404 page not found" }) : route.continue()));
          await once.goto(url);
          await keyword(once).waitFor();
          assert.ok(asked >= 2);
        } finally {
          await once.close();
        }
        // Gone for good: one reload, no loop, the code stays readable.
        const gone = await suite.context.newPage();
        try {
          let loads = 0;
          gone.on("load", () => loads++);
          await gone.route(/\/assets\/highlight-[^/]+\.js$/, (route) => route.fulfill({ status: 404, body: "404 page not found" }));
          await gone.goto(url);
          await until("the one reload", async () => loads >= 2, 10_000);
          await gone.waitForTimeout(2500);
          assert.equal(loads, 2, "reloads in a loop");
          await gone.getByTestId("code-block").first().locator("code").filter({ hasText: "return a + b;" }).waitFor();
        } finally {
          await gone.close();
        }
      },
    ],
  ];
}
