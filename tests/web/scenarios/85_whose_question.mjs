// A question belongs to the role that asked. A typed message answers it
// only when it reaches that role: one the entry role gets leaves the
// question, its form, 待办's task and the badge as they were; an "@" of the
// asker answers it, as the server announces, live and after a reload. A
// message for another role while an OpenCode question waits is listed as
// waiting for that question.
import fs from "node:fs";
import path from "node:path";
import assert from "node:assert/strict";
import { suiteApi } from "../../helpers/suite_api.mjs";

export default function whoseQuestion(suite) {
  const page = () => suite.page;
  const connected = (p = page()) => p.getByTestId("conn-state").filter({ hasText: "已连接" }).waitFor();
  const { ok, until, pendingTasks, badgeFollows, newThread, askingOpenCodeRole } = suiteApi(suite);
  const type = async (p, text) => {
    await p.getByPlaceholder(/发送消息/).fill(text);
    await p.getByRole("button", { name: "发送" }).click();
  };
  const noRunGoing = (p) => p.locator('[data-testid="run"][data-status="running"]').first().waitFor({ state: "detached" });

  // A role on the fake Claude that is never a team's entry, made once.
  let checker = null;
  const checkerRole = async () => {
    if (checker) return checker;
    const base = (await ok("GET", "/base-agents")).find((b) => b.name === "假 Claude");
    assert.ok(base, "the suite's fake Claude is missing");
    checker = await ok("POST", "/agents", {
      name: "核对者",
      role: "checker",
      description: "",
      systemPrompt: "你核对别人的工作。",
      baseAgentId: base.id,
      mentionPatterns: ["@checker"],
    });
    return checker;
  };
  const roleId = async (name) => {
    const r = (await ok("GET", "/agents")).find((a) => a.name === name);
    assert.ok(r, `no role named ${name}`);
    return r.id;
  };

  const todoLists = async (name) => {
    const todo = await suite.context.newPage();
    try {
      await todo.goto(`${suite.base}/human-tasks`);
      await todo.waitForLoadState("networkidle");
      return (await todo.getByRole("row").filter({ hasText: name }).count()) > 0;
    } finally {
      await todo.close();
    }
  };

  return [
    [
      "a-typed-message-answers-only-the-role-that-asked",
      async () => {
        const p = page();
        const team = await ok("POST", "/workflows", {
          name: "开发与核对",
          description: "",
          agentIds: [await roleId("Developer"), (await checkerRole()).id],
        });
        const name = "核对者的提问";
        const t = await newThread(name);
        await ok("PUT", `/threads/${t.id}`, { workflowTemplateId: team.id });
        await p.goto(`${suite.base}/threads/${t.id}`);
        await connected(p);
        await type(p, "@checker [[question]] 请提问");
        const form = p.getByTestId("question-answer");
        await form.waitFor();
        const asked = p.getByTestId("block-question").first();
        await until("no task for the question", async () => (await pendingTasks()).some((x) => x.threadId === t.id));
        await badgeFollows(p, "asked");

        // The form names the role that asks, and typing says where the
        // message goes: without the "@", to the entry role, not as the
        // answer.
        await form.getByText("核对者 在等待您的回答").waitFor();
        const where = p.getByTestId("composer-where");
        await p.getByPlaceholder(/发送消息/).fill("@checker 蓝色");
        await where.filter({ hasText: "将作为对 核对者 的问题的回答发给它" }).waitFor();
        await p.getByPlaceholder(/发送消息/).fill("蓝色");
        await where.filter({ hasText: /^将发给 Developer（团队的入口角色），不会回答 核对者 的问题；要回答它，请用上面的表单，或以 @checker 开头。$/ }).waitFor();

        // Without the "@", the entry role gets the message and the question
        // still waits for the role that asked.
        const replies = await p.getByTestId("agent-message").count();
        await type(p, "蓝色");
        await p.getByTestId("agent-message").nth(replies).filter({ hasText: "Noted." }).waitFor();
        assert.match(await p.getByTestId("agent-message").nth(replies).locator(".who").innerText(), /^Developer/);
        await noRunGoing(p);
        await p.waitForLoadState("networkidle");
        const stillWaits = async (when) => {
          await form.waitFor();
          assert.equal(await p.getByTestId("question-answered").count(), 0, `${when}: the question reads as answered`);
          assert.ok((await pendingTasks()).some((x) => x.threadId === t.id), `${when}: the question's task ended`);
          await badgeFollows(p, when);
          assert.ok(await todoLists(name), `${when}: 待办 lost the question`);
        };
        await stillWaits("the entry role's message");
        await p.reload();
        await connected(p);
        await p.waitForLoadState("networkidle");
        await stillWaits("the entry role's message, reloaded");

        // With it, the asker gets the message as its answer, without the mention.
        await type(p, "@checker 蓝色");
        const answered = async (when) => {
          await asked.getByTestId("question-answered").filter({ hasText: "已回答：蓝色" }).waitFor();
          await form.waitFor({ state: "detached" });
          await until(`${when}: the question's task is still pending`, async () => !(await pendingTasks()).some((x) => x.threadId === t.id));
          await badgeFollows(p, when);
          assert.ok(!(await todoLists(name)), `${when}: 待办 still lists the answered question`);
        };
        await answered("answered by typing");
        await noRunGoing(p);
        await p.reload();
        await connected(p);
        await p.waitForLoadState("networkidle");
        await answered("answered by typing, reloaded");
        assert.equal(await p.getByTestId("question-answer").count(), 0, "reloaded: a form for the answered question");
      },
    ],
    [
      "a-message-for-another-role-waits-behind-the-question",
      async () => {
        const asker = await askingOpenCodeRole("问询者", "inquirer", "85");
        const team = await ok("POST", "/workflows", { name: "问询团队", description: "", agentIds: [asker.id, (await checkerRole()).id] });
        const project = await ok("POST", "/projects", {
          name: "问询项目",
          localPath: fs.mkdtempSync(path.join(suite.root, "p85-")),
          workflowTemplateId: team.id,
        });
        const t = await ok("POST", `/threads/project/${project.id}`, { name: "问题后面的消息" });
        const a = page();
        const b = await suite.context.newPage();
        try {
          await a.goto(`${suite.base}/threads/${t.id}`);
          await connected(a);
          await type(a, "请提问");
          await a.getByTestId("question-answer").waitFor();
          await b.goto(`${suite.base}/threads/${t.id}`);
          await connected(b);
          await b.getByTestId("question-answer").waitFor();

          await type(a, "@checker 看看测试");
          // Every tab says what the message waits for: the question.
          for (const p of [a, b]) {
            const list = p.getByTestId("waiting-messages");
            await list.getByTestId("waiting-message").filter({ hasText: "@checker 看看测试" }).waitFor();
            assert.match(await list.innerText(), /等您回答 问询者 的问题/);
          }
          await b.reload();
          await connected(b);
          await b.getByTestId("question-answer").waitFor();
          await b.getByTestId("waiting-messages").filter({ hasText: /等您回答 问询者 的问题/ }).waitFor();

          // A typed message for the asker is its answer, not one more in
          // the list; the waiting message's turn comes once that run ends.
          await type(b, "蓝色");
          for (const p of [a, b]) {
            await p.getByTestId("question-answered").filter({ hasText: "已回答：蓝色" }).waitFor();
            await p.getByTestId("user-message").filter({ hasText: "@checker 看看测试" }).waitFor();
            await p.getByTestId("waiting-messages").waitFor({ state: "detached" });
          }
          await noRunGoing(a);
        } finally {
          await b.close();
        }
      },
    ],
  ];
}
