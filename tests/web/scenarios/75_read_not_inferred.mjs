// What the page says of a question is what the server stored, live and
// after a reload: an OpenCode question cut off by a server restart (killed
// or stopped), or ended by its run's 取消, 待办's 取消 or 完成（不回答）,
// keeps its text and options and reads as not answered with the server's
// reason; a tab whose answer lost a race is told so and shows the
// winning answer; a failed run's box says how its CLI exited. axe finds no
// serious fault on those pages, at every size, light and dark.
import fs from "node:fs";
import path from "node:path";
import assert from "node:assert/strict";
import { suiteApi } from "../../helpers/suite_api.mjs";

export default function readNotInferred(suite) {
  const page = () => suite.page;
  const connected = (p = page()) => p.getByTestId("conn-state").filter({ hasText: "已连接" }).waitFor();
  const { ok, until, pendingTasks, askInNewThread, newThread, axeFindings, askingOpenCodeRole } = suiteApi(suite);

  // The threads the steps leave to look at.
  const shown = [];

  // A project whose one role runs an OpenCode that asks and keeps its run
  // going while it waits; made once.
  let asking = null;
  const askingProject = async () => {
    if (asking) return asking;
    const role = await askingOpenCodeRole("等答者", "waiter", "75");
    const team = await ok("POST", "/workflows", { name: "等答团队", description: "", agentIds: [role.id] });
    const dir = fs.mkdtempSync(path.join(suite.root, "p75-"));
    asking = await ok("POST", "/projects", { name: "等答项目", localPath: dir, workflowTemplateId: team.id });
    return asking;
  };
  // A thread of that project open on `p` whose question waits, its form
  // shown; the run's id.
  const askOpen = async (p, name) => {
    const project = await askingProject();
    const t = await ok("POST", `/threads/project/${project.id}`, { name });
    await p.goto(`${suite.base}/threads/${t.id}`);
    await connected(p);
    await p.getByPlaceholder(/发送消息/).fill("请提问");
    await p.getByRole("button", { name: "发送" }).click();
    await p.getByTestId("question-answer").waitFor();
    await until("no task for the question", async () => (await pendingTasks()).some((x) => x.threadId === t.id));
    const id = await p.locator('[data-testid="run"][data-status="running"]').getAttribute("data-invocation-id");
    return { thread: t, id, box: p.locator(`[data-testid="run"][data-invocation-id="${id}"]`) };
  };
  // The run's question reads as the agent asked it (the fake OpenCode's
  // two questions, the first with its header and options) and as not
  // answered for `reason`, and no form offers to answer it.
  const readsUnanswered = async (p, box, reason, when) => {
    await box.getByTestId("question-unanswered").filter({ hasText: `未回答：${reason}` }).waitFor();
    await p.waitForLoadState("networkidle");
    assert.equal(await p.getByTestId("question-answer").count(), 0, `${when}: a form for a question that ended`);
    const asked = box.getByTestId("block-question");
    const text = await asked.getByTestId("question-unanswered").innerText();
    assert.equal(text.trim(), `未回答：${reason}`, `${when}: the question reads "${text}"`);
    assert.deepEqual(
      await asked.locator(".q").allInnerTexts(),
      ["Colour：Which colour?", "Why?"],
      `${when}: the question's text`,
    );
    assert.deepEqual(await asked.locator("li").allInnerTexts(), ["red", "blue"], `${when}: the question's options`);
  };

  return [
    [
      "opencode-question-over-a-restart-reads-unanswered",
      async () => {
        const p = page();
        for (const signal of ["SIGKILL", "SIGTERM"]) {
          const name = `重启时的提问 ${signal}`;
          const { thread, box } = await askOpen(p, name);
          shown.push(thread.id);
          await suite.stopServer(signal);
          await suite.startServer();
          await connected(p);
          await box.getByTestId("run-status").filter({ hasText: "已中断" }).waitFor();
          await readsUnanswered(p, box, "服务器重启", `${signal}, after the restart`);
          await until("the cut-off question's task is still pending", async () => !(await pendingTasks()).some((x) => x.threadId === thread.id));
          await p.reload();
          await connected(p);
          await box.getByTestId("run-status").filter({ hasText: "已中断" }).waitFor();
          await readsUnanswered(p, box, "服务器重启", `${signal}, reloaded`);
          // 待办 no longer lists it.
          await p.goto(`${suite.base}/human-tasks`);
          await p.waitForLoadState("networkidle");
          assert.equal(await p.getByRole("row").filter({ hasText: name }).count(), 0, `${signal}: 待办 lists the cut-off question`);
        }
      },
    ],
    [
      "opencode-question-ended-on-todo-stays-readable",
      async () => {
        const p = page();
        const ways = [
          ["完成（不回答）", "任务已完成，未回答"],
          ["取消", "任务已取消"],
          // The run's own 取消, in its box.
          [null, "运行已取消"],
        ];
        for (const [button, reason] of ways) {
          const { box } = await askOpen(p, `待办${button ?? "运行取消"}`);
          if (button === null) {
            await box.getByRole("button", { name: "取消" }).click();
          } else {
            const todo = await suite.context.newPage();
            todo.on("dialog", (d) => void d.accept());
            try {
              await todo.goto(`${suite.base}/human-tasks`);
              const row = todo.getByRole("row").filter({ hasText: `待办${button}` });
              await row.getByRole("button", { name: button, exact: true }).click();
              await row.waitFor({ state: "detached" });
            } finally {
              await todo.close();
            }
          }
          await box.getByTestId("run-status").filter({ hasText: "已取消" }).waitFor();
          await readsUnanswered(p, box, reason, `${button}, live`);
          await p.reload();
          await connected(p);
          await readsUnanswered(p, box, reason, `${button}, reloaded`);
        }
      },
    ],
    [
      "a-tab-whose-answer-lost-is-told",
      async () => {
        const t = await askInNewThread("两个页面同时回答");
        const first = await suite.context.newPage();
        const second = await suite.context.newPage();
        // The second tab hears of the first tab's answer (its event, and the
        // runs it starts, which would have the page read the thread again)
        // only once let go.
        let holding = false;
        const held = [];
        await second.routeWebSocket(/\/api\/v1\/ws/, (ws) => {
          const server = ws.connectToServer();
          server.onMessage((m) => {
            if (holding) held.push(m);
            else ws.send(m);
          });
          ws.onMessage((m) => server.send(m));
          const release = () => {
            for (const m of held.splice(0)) ws.send(m);
          };
          second.releaseHeld = release;
        });
        try {
          for (const p of [first, second]) {
            await p.goto(`${suite.base}/threads/${t.id}`);
            await connected(p);
            await p.getByTestId("question-answer").waitFor();
            await p.waitForLoadState("networkidle");
          }
          holding = true;
          const answerWith = async (p, text) => {
            const form = p.getByTestId("question-answer");
            await form.getByPlaceholder("其他回答（可选）").fill(text);
            await form.getByRole("button", { name: "提交回答" }).click();
          };
          await answerWith(first, "红色");
          await first.getByTestId("question-answered").filter({ hasText: "已回答：红色" }).waitFor();
          await answerWith(second, "蓝色");
          await second.getByTestId("page-told").waitFor();
          // The recorded answer shows with the question, above the form.
          assert.match(await second.getByTestId("page-told").innerText(), /上面/);
          assert.doesNotMatch(await second.getByTestId("page-told").innerText(), /下面/);
          const found = await axeFindings(second, "the lost tab");
          assert.deepEqual(found, [], `axe found:\n${found.join("\n")}`);
          assert.equal(await second.getByTestId("question-unanswered").count(), 0, "the lost tab reads the question as not answered");
          holding = false;
          second.releaseHeld?.();
          await second.getByTestId("question-answered").filter({ hasText: "已回答：红色" }).waitFor();
          await second.getByTestId("question-answer").waitFor({ state: "detached" });
          assert.equal(await second.getByText("已回答：蓝色").count(), 0, "the lost answer shows as given");
        } finally {
          await first.close();
          await second.close();
        }
      },
    ],
    [
      "failure-box-says-the-exit-status-in-the-pages-words",
      async () => {
        const p = page();
        const t = await newThread("退出状态");
        shown.push(t.id);
        await p.goto(`${suite.base}/threads/${t.id}`);
        await connected(p);
        await suite.send("[[fail]] 失败并说出退出状态");
        const run = p.locator('[data-testid="run"][data-status="failed"]');
        await run.waitFor();
        const id = await run.getAttribute("data-invocation-id");
        const note = () => p.locator(`[data-testid="run"][data-invocation-id="${id}"]`).getByTestId("run-note");
        // The server's own words in the page's, the CLI's kept as it wrote them.
        const readsPlain = async (when) => {
          await note().filter({ hasText: "CLI 的退出状态：退出码 1" }).waitFor();
          // The server's text stands only under its label, 原文.
          const full = await note().innerText();
          assert.match(full, /\n原文：adapter execution failed: CLI error: boom/, `${when}: the server's text under 原文`);
          const text = full.split("\n").filter((line) => !line.startsWith("原文：")).join("\n");
          assert.match(text, /CLI 的输出：boom: the model is on fire/, `${when}: the CLI's own words`);
          for (const word of ["cli_exited", "adapter execution failed", "exit status", "CLI error"]) {
            assert.ok(!text.includes(word), `${when}: the box says "${word}"`);
          }
        };
        await readsPlain("live");
        await p.reload();
        await connected(p);
        await readsPlain("reloaded");
      },
    ],
    [
      "axe-clean-where-questions-and-failures-read",
      async () => {
        const sizes = [
          ["desktop", { width: 1280, height: 900 }],
          ["phone", { width: 390, height: 844 }],
          ["zoom-200", { width: 640, height: 450 }],
        ];
        const found = [];
        for (const id of shown) {
          for (const [name, viewport] of sizes) {
            const p = await suite.context.newPage();
            try {
              await p.setViewportSize(viewport);
              await p.goto(`${suite.base}/threads/${id}`);
              await connected(p);
              await p.getByTestId("run-note").first().waitFor();
              await p.waitForLoadState("networkidle");
              found.push(...(await axeFindings(p, name)));
            } finally {
              await p.close();
            }
          }
        }
        assert.ok(shown.length > 0, "no thread was left to look at");
        assert.deepEqual(found, [], `axe found:\n${found.join("\n")}`);
      },
    ],
  ];
}
