// The page says only what the server says now. The preview of where a
// message goes follows roles that joined a team or were removed since the
// page opened, and agrees with where the server sends the message. A
// question ended on 待办 (取消 or 完成（不回答）) leaves every tab showing it;
// what the person typed in its form stays to read and copy, with what
// happened, as it does when another tab's answer lands first. Two waiting
// questions each show a form, and the preview says which one a message
// answers. The badge reads at two digits, the preview line and the kept
// text come into view in a short window, and a thread opens without the
// roles' prompts.
import fs from "node:fs";
import path from "node:path";
import assert from "node:assert/strict";
import { suiteApi } from "../../helpers/suite_api.mjs";

const KIB = 1024;

export default function serverWord(suite) {
  const connected = (p) => p.getByTestId("conn-state").filter({ hasText: "已连接" }).waitFor();
  const { ok, until, pendingTasks, newThread, askInNewThread, axeFindings } = suiteApi(suite);
  const composer = (p) => p.getByPlaceholder(/发送消息/);
  const send = async (p, text) => {
    await composer(p).fill(text);
    await p.getByRole("button", { name: "发送" }).click();
  };
  const noRunGoing = (p) => p.locator('[data-testid="run"][data-status="running"]').first().waitFor({ state: "detached" });
  // What the page read stands for the server's word this long; typing after
  // it reads again.
  const stale = () => new Promise((r) => setTimeout(r, 1600));
  const fakeClaude = async () => {
    const base = (await ok("GET", "/base-agents")).find((b) => b.name === "假 Claude");
    assert.ok(base, "the suite's fake Claude is missing");
    return base;
  };
  const role = async (name, pattern, systemPrompt = "你帮忙。") =>
    ok("POST", "/agents", { name, role: pattern.slice(1), description: "", systemPrompt, baseAgentId: (await fakeClaude()).id, mentionPatterns: [pattern] });
  const roleId = async (name) => {
    const r = (await ok("GET", "/agents")).find((a) => a.name === name);
    assert.ok(r, `no role named ${name}`);
    return r.id;
  };
  const threadOfTeam = async (name, agentIds) => {
    const team = await ok("POST", "/workflows", { name, description: "", agentIds });
    const t = await newThread(name);
    await ok("PUT", `/threads/${t.id}`, { workflowTemplateId: team.id });
    return { team, thread: t };
  };
  // The page's own question forms, and the kept text of one that went.
  const forms = (p) => p.getByTestId("question-answer");
  const keptAnswer = (p) => p.getByTestId("kept-answer");

  return [
    [
      "the-preview-follows-roles-joining-and-removed-as-the-server-routes",
      async () => {
        const dev = await roleId("Developer");
        const joiner = await role("加入者", "@joiner");
        const { team, thread } = await threadOfTeam("后来加入的团队", [dev]);
        const p = await suite.context.newPage();
        try {
          await p.goto(`${suite.base}/threads/${thread.id}`);
          await connected(p);
          const where = p.getByTestId("composer-where");
          await composer(p).fill("@joiner 你好");
          await where.filter({ hasText: "加入者 不在本任务的团队中" }).waitFor();

          // It joins the team elsewhere: the preview says it answers, and
          // it does.
          await ok("PUT", `/workflows/${team.id}`, { agentIds: [dev, joiner.id] });
          await stale();
          await composer(p).fill("@joiner 你好啊");
          await where.filter({ hasText: /^将发给 加入者。$/ }).waitFor();
          const replies = await p.getByTestId("agent-message").count();
          await p.getByRole("button", { name: "发送" }).click();
          await p.getByTestId("agent-message").nth(replies).filter({ hasText: "Noted." }).waitFor();
          assert.match(await p.getByTestId("agent-message").nth(replies).locator(".who").innerText(), /^加入者/);
          await noRunGoing(p);

          // It is removed elsewhere: the preview says nobody answers, as the
          // server's note then does.
          await ok("PUT", `/workflows/${team.id}`, { agentIds: [dev] });
          await ok("DELETE", `/agents/${joiner.id}`);
          await stale();
          await composer(p).fill("@joiner 还在吗");
          await where.filter({ hasText: /^加入者 已被删除：这条消息不会有 Agent 回答。$/ }).waitFor();
          await p.getByRole("button", { name: "发送" }).click();
          await p.getByTestId("thread-note").filter({ hasText: "消息未送达：加入者 已被删除" }).waitFor();
          assert.equal(await p.getByTestId("agent-message").count(), replies + 1, "an agent answered the removed role's message");
        } finally {
          await p.close();
        }
      },
    ],
    [
      "a-question-ended-on-todo-ends-on-every-tab-keeping-what-was-typed",
      async () => {
        for (const ending of ["取消", "完成（不回答）"]) {
          const t = await askInNewThread(`待办上${ending}`);
          const a = await suite.context.newPage();
          const b = await suite.context.newPage();
          const todo = await suite.context.newPage();
          try {
            for (const p of [a, b]) {
              await p.goto(`${suite.base}/threads/${t.id}`);
              await connected(p);
              await forms(p).waitFor();
            }
            const typed = `我想要绿色，${ending}之前写的`;
            await forms(a).getByPlaceholder("其他回答（可选）").fill(typed);

            await todo.goto(`${suite.base}/human-tasks`);
            const row = todo.getByRole("row").filter({ hasText: `待办上${ending}` });
            await row.getByRole("button", { name: ending, exact: true }).click();
            await until(`${ending}: the task is still pending`, async () => !(await pendingTasks()).some((x) => x.threadId === t.id));

            // Both tabs drop the form well before the next poll could, and
            // say the question went unanswered.
            for (const p of [a, b]) {
              await forms(p).waitFor({ state: "detached", timeout: 5000 });
              await p.getByTestId("question-unanswered").first().waitFor({ timeout: 5000 });
              await composer(p).fill("蓝色");
              // Nothing waits now: a typed message answers no question.
              await p.getByTestId("composer-where").filter({ hasText: /^将发给 [^，]+。$/ }).waitFor();
            }
            const kept = keptAnswer(a);
            await kept.waitFor();
            assert.equal(await kept.getByRole("textbox", { name: "未发送的回答" }).inputValue(), typed, `${ending}: the typed answer`);
            assert.match(await kept.innerText(), /的问题已结束，未被回答/, `${ending}: what happened`);
            assert.equal(await keptAnswer(b).count(), 0, `${ending}: a tab that typed nothing keeps something`);
          } finally {
            await Promise.all([a.close(), b.close(), todo.close()]);
          }
        }
      },
    ],
    [
      "another-tabs-answer-first-keeps-what-this-tab-typed",
      async () => {
        const t = await askInNewThread("另一个页面先回答");
        const a = await suite.context.newPage();
        const b = await suite.context.newPage();
        try {
          await suite.context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: suite.base });
          for (const p of [a, b]) {
            await p.goto(`${suite.base}/threads/${t.id}`);
            await connected(p);
            await forms(p).waitFor();
          }
          const typed = "我这边写的回答，还有第二句";
          await forms(a).getByPlaceholder("其他回答（可选）").fill(typed);
          await forms(b).getByPlaceholder("其他回答（可选）").fill("red");
          await forms(b).getByRole("button", { name: "提交回答" }).click();

          await forms(a).waitFor({ state: "detached" });
          const kept = keptAnswer(a);
          await kept.waitFor();
          assert.match(await kept.innerText(), /的问题已在别处回答（回答：red）/, "what happened");
          const box = kept.getByRole("textbox", { name: "未发送的回答" });
          assert.equal(await box.inputValue(), typed, "the typed answer");
          await kept.getByRole("button", { name: "复制" }).click();
          await kept.getByText("已复制").waitFor();
          assert.equal(await a.evaluate(() => navigator.clipboard.readText()), typed, "the copied text");
          await kept.getByRole("button", { name: "知道了" }).click();
          await kept.waitFor({ state: "detached" });
          await noRunGoing(a);
        } finally {
          await Promise.all([a.close(), b.close()]);
        }
      },
    ],
    [
      "two-waiting-questions-each-show-and-the-preview-names-the-one-answered",
      async () => {
        const dev = await roleId("Developer");
        const checker = (await ok("GET", "/agents")).find((r) => (r.mentionPatterns ?? []).includes("@checker")) ?? (await role("核对者", "@checker"));
        const { thread } = await threadOfTeam("两个问题", [dev, checker.id]);
        const p = await suite.context.newPage();
        try {
          await p.goto(`${suite.base}/threads/${thread.id}`);
          await connected(p);
          await send(p, "[[question]] 请提问");
          await forms(p).first().waitFor();
          await noRunGoing(p);
          await send(p, "@checker [[question]] 请提问");
          await forms(p).nth(1).waitFor();
          await noRunGoing(p);
          const titles = await forms(p).locator(".title").allInnerTexts();
          assert.deepEqual(titles, ["Developer 在等待您的回答", `${checker.name} 在等待您的回答`], "the forms, oldest first");

          const where = p.getByTestId("composer-where");
          await composer(p).fill("蓝色");
          await where.filter({ hasText: `将作为对 Developer 的问题的回答发给它。${checker.name} 的问题仍等待回答。` }).waitFor();
          await composer(p).fill("@checker 蓝色");
          await where.filter({ hasText: `将作为对 ${checker.name} 的问题的回答发给它。Developer 的问题仍等待回答。` }).waitFor();

          // The message answers the question the preview named, and the
          // other still waits.
          await send(p, "蓝色");
          await p.getByTestId("question-answered").filter({ hasText: "已回答：蓝色" }).waitFor();
          await until("a form left over", async () => (await forms(p).count()) === 1);
          assert.equal(await forms(p).locator(".title").innerText(), `${checker.name} 在等待您的回答`);
          await noRunGoing(p);
          await p.reload();
          await connected(p);
          await p.waitForLoadState("networkidle");
          assert.equal(await forms(p).count(), 1, "reloaded: the forms");
        } finally {
          await p.close();
        }
      },
    ],
    [
      "a-two-digit-badge-reads-and-the-preview-stays-in-view",
      async () => {
        while ((await pendingTasks()).length < 10) await askInNewThread(`徽章 ${(await pendingTasks()).length}`);
        const t = await newThread("窄窗口里写");
        const sizes = [
          ["zoom-200", { width: 640, height: 360 }],
          ["phone-sideways", { width: 844, height: 390 }],
        ];
        for (const [name, viewport] of sizes) {
          const p = await suite.context.newPage();
          try {
            await p.setViewportSize(viewport);
            await p.goto(`${suite.base}/threads/${t.id}`);
            await connected(p);
            // A narrow window folds the navigation: its badge then shows by
            // the menu's button instead.
            await p.getByTestId("waiting-badge").filter({ hasText: /^\d\d$/ }).waitFor({ state: "attached" });
            await p.waitForLoadState("networkidle");
            const found = await axeFindings(p, name);
            assert.deepEqual(found, [], `axe found:\n${found.join("\n")}`);
            await composer(p).click();
            await p.keyboard.type("第一行");
            for (let i = 0; i < 6; i++) await p.keyboard.press("Shift+Enter");
            await p.keyboard.type("看看");
            const where = p.getByTestId("composer-where");
            await where.waitFor();
            const box = await where.boundingBox();
            assert.ok(box && box.y >= 0 && box.y + box.height <= viewport.height, `${name}: the preview line at ${JSON.stringify(box)} is out of the window`);
          } finally {
            await p.close();
          }
        }
      },
    ],
    [
      "a-thread-opens-without-the-roles-prompts",
      async () => {
        const prompt = "提示".repeat(50 * KIB);
        const made = [];
        for (let i = 0; i < 5; i++) made.push(await role(`长提示 ${i}`, `@long${i}`, prompt));
        const t = await newThread("不读提示");
        const p = await suite.context.newPage();
        try {
          const cdp = await suite.context.newCDPSession(p);
          await cdp.send("Network.enable");
          let bytes = 0;
          const urls = new Map();
          cdp.on("Network.responseReceived", (e) => urls.set(e.requestId, e.response.url));
          cdp.on("Network.loadingFinished", (e) => {
            if (new URL(urls.get(e.requestId) ?? "http://x/").pathname.startsWith("/api/")) bytes += e.encodedDataLength;
          });
          await p.goto(`${suite.base}/threads/${t.id}`);
          await connected(p);
          await composer(p).fill("@long0 你好");
          await p.getByTestId("composer-where").filter({ hasText: "长提示 0" }).waitFor();
          await p.waitForLoadState("networkidle");
          await cdp.detach();
          console.log(`    figures: opening a thread with five roles of ${prompt.length * 3 / KIB} KiB prompts read ${(bytes / 1e3).toFixed(1)} kB from the API`);
          assert.ok(bytes < 100 * KIB, `opening the thread read ${bytes} bytes: the roles' prompts`);
        } finally {
          await p.close();
          for (const r of made) await ok("DELETE", `/agents/${r.id}`);
        }
      },
    ],
  ];
}
