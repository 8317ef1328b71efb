// Previews and IM threads in the page: a static site written into the
// project's folder runs as a local preview, is opened through the server's
// forwarding link and stopped, from the project, the thread and the list of
// previews; a chat message delivered to the real Feishu webhook route makes
// a thread that the page marks as an IM session.
import fs from "node:fs";
import path from "node:path";
import assert from "node:assert/strict";

// Set in the suite's configuration (browser_suite.mjs, prepare()).
const WEBHOOK_TOKEN = "suite-webhook-token";
const NO_PROJECT = "00000000-0000-0000-0000-000000000000";
const CHAT_ID = "oc_suite_chat";

export default function previews(s) {
  const site = path.join(s.projectDir, "site");
  const mark = "预览页面 7f3c1a";
  let projectId = "";
  let threadId = "";
  const runRequests = [];

  const apiGet = async (p) => {
    const r = await fetch(`${s.base}/api/v1${p}`);
    return { status: r.status, body: await r.json().catch(() => null) };
  };
  const previewsOf = async (folder) => (await apiGet("/sandbox")).body.filter((p) => p.projectPath === folder);
  // A step that fails must not leave a preview process behind the suite.
  const stopAll = async () => {
    for (const p of (await apiGet("/sandbox")).body ?? []) {
      await fetch(`${s.base}/api/v1/sandbox/${p.id}/stop`, { method: "POST" }).catch(() => {});
    }
  };
  const guarded = (fn) => async () => {
    try {
      await fn();
    } catch (e) {
      await stopAll().catch(() => {});
      throw e;
    }
  };
  const card = () => s.page.locator(".card").filter({ has: s.page.getByRole("heading", { name: "预览" }) });

  return [
    [
      "preview-start",
      guarded(async () => {
        fs.mkdirSync(site, { recursive: true });
        fs.writeFileSync(path.join(site, "index.html"), `<!doctype html><meta charset="utf-8"><h1>${mark}</h1>\n`);
        const projects = (await apiGet("/projects")).body;
        projectId = projects.find((p) => p.name === "演示项目").id;
        threadId = (await apiGet(`/threads/project/${projectId}`)).body.find((t) => t.name === "第一个任务").id;
        s.page.on("request", (r) => {
          if (r.method() === "POST" && r.url().endsWith("/api/v1/sandbox/run")) runRequests.push(r.url());
        });

        await s.page.goto(`${s.base}/projects/${projectId}`);
        const panel = card();
        assert.equal(await panel.getByLabel("预览文件夹").inputValue(), s.projectDir);
        await panel.getByText("没有运行中的预览").waitFor();
        // A folder outside every project is refused; the entry stays.
        const outside = path.join(s.root, "elsewhere");
        fs.mkdirSync(outside, { recursive: true });
        await panel.getByLabel("预览文件夹").fill(outside);
        await panel.getByRole("button", { name: "启动预览" }).click();
        await panel.getByRole("alert").filter({ hasText: `project path not allowed: ${outside}` }).waitFor();
        assert.equal(await panel.getByLabel("预览文件夹").inputValue(), outside);

        runRequests.length = 0;
        await panel.getByLabel("预览文件夹").fill(site);
        await panel.getByRole("button", { name: "启动预览" }).dblclick();
        const row = panel.getByTestId("preview").filter({ hasText: site });
        await row.getByTestId("preview-status").filter({ hasText: "运行中" }).waitFor();
        assert.equal(runRequests.length, 1, "a double click starts one preview");
        assert.equal(await panel.getByRole("alert").count(), 0);
        assert.equal((await previewsOf(site)).length, 1);
      }),
    ],
    [
      "preview-open",
      guarded(async () => {
        const row = card().getByTestId("preview").filter({ hasText: site });
        const link = row.getByRole("link", { name: "打开预览" });
        const id = await row.getAttribute("data-preview-id");
        assert.equal(await link.getAttribute("href"), `/api/v1/sandbox/${id}/proxy/`);
        assert.equal(await link.getAttribute("target"), "_blank");
        const [tab] = await Promise.all([s.page.context().waitForEvent("page"), link.click()]);
        await tab.getByRole("heading", { name: mark }).waitFor();
        assert.equal(new URL(tab.url()).pathname, `/api/v1/sandbox/${id}/proxy/`);
        await tab.close();
        await row.getByRole("button", { name: "查看日志" }).click();
        await row.getByTestId("preview-logs").waitFor();
      }),
    ],
    [
      "preview-stop",
      guarded(async () => {
        const row = card().getByTestId("preview").filter({ hasText: site });
        const id = await row.getAttribute("data-preview-id");
        await row.getByRole("button", { name: "停止" }).click();
        await row.getByTestId("preview-status").filter({ hasText: "已停止" }).waitFor();
        await row.getByRole("link", { name: "打开预览" }).waitFor({ state: "detached" });
        assert.equal((await apiGet(`/sandbox/${id}`)).status, 404);
        const proxied = await apiGet(`/sandbox/${id}/proxy/`);
        assert.deepEqual(proxied, { status: 404, body: { error: "server not found" } });
        // Asking again agrees with the server.
        await row.getByRole("button", { name: "刷新状态" }).click();
        await row.getByTestId("preview-status").filter({ hasText: "已停止" }).waitFor();
      }),
    ],
    [
      "preview-thread-and-list",
      guarded(async () => {
        await s.page.goto(`${s.base}/threads/${threadId}`);
        await s.page.locator(".preview-box summary").click();
        const box = s.page.locator(".preview-box");
        await box.getByText("没有运行中的预览").waitFor();
        await box.getByLabel("预览文件夹").fill(site);
        await box.getByRole("button", { name: "启动预览" }).click();
        await box.getByTestId("preview").getByTestId("preview-status").filter({ hasText: "运行中" }).waitFor();
        const [started] = await previewsOf(site);
        assert.equal(started.threadId, threadId);

        await s.page.getByRole("link", { name: "预览", exact: true }).click();
        await s.page.getByRole("heading", { name: "预览" }).waitFor();
        await s.page.getByText(/^Docker：(可用|不可用)/).waitFor();
        const row = s.page.getByTestId("preview").filter({ hasText: site });
        assert.equal(await row.getAttribute("data-preview-id"), started.id);
        await s.shot("running");
        await row.getByRole("button", { name: "停止" }).click();
        await row.getByTestId("preview-status").filter({ hasText: "已停止" }).waitFor();
        assert.deepEqual(await previewsOf(site), []);
        await s.page.getByRole("button", { name: "刷新", exact: true }).click();
        await s.page.getByText("没有运行中的预览").waitFor();
      }),
    ],
    [
      "im-session-marker",
      async () => {
        const event = {
          schema: "2.0",
          header: { event_type: "im.message.receive_v1", token: WEBHOOK_TOKEN },
          event: {
            sender: { sender_id: { open_id: "ou_suite_user" } },
            message: {
              message_id: "om_suite_1",
              chat_id: CHAT_ID,
              chat_type: "p2p",
              message_type: "text",
              content: JSON.stringify({ text: "你好" }),
            },
          },
        };
        const r = await fetch(`${s.base}/api/v1/feishu/webhook`, {
          method: "POST",
          headers: { "Content-Type": "application/json" },
          body: JSON.stringify(event),
        });
        assert.equal(r.status, 200);
        // The bridge takes the message over after the route has answered.
        const until = Date.now() + s.waitMs;
        let chat = null;
        while (!chat && Date.now() < until) {
          chat = (await apiGet(`/threads/project/${NO_PROJECT}`)).body.find((t) => t.name === `IM Session ${CHAT_ID}`);
          if (!chat) await new Promise((res) => setTimeout(res, 100));
        }
        assert.ok(chat, "the chat's thread was made");

        await s.page.getByRole("link", { name: "项目", exact: true }).click();
        const list = s.page.getByTestId("im-thread-list");
        const item = list.getByRole("listitem").filter({ hasText: `IM Session ${CHAT_ID}` });
        await item.getByText("IM 会话").waitFor();
        await item.getByText(`聊天 ${CHAT_ID}`).waitFor();
        await s.shot("thread-list");
        // Ordinary threads carry no marker.
        await s.page.goto(`${s.base}/projects/${projectId}`);
        await s.page.getByTestId("thread-list").getByRole("link", { name: "第一个任务" }).click();
        await s.page.getByRole("heading", { name: "第一个任务" }).waitFor();
        assert.equal(await s.page.locator(".thread-head").getByText("IM 会话").count(), 0);

        await s.page.goto(`${s.base}/threads/${chat.id}`);
        const head = s.page.locator(".thread-head");
        await head.getByText("IM 会话").waitFor();
        await head.getByRole("link", { name: "← 全部项目" }).waitFor();
        await s.page.getByTestId("conn-state").filter({ hasText: "已连接" }).waitFor();
      },
    ],
  ];
}
