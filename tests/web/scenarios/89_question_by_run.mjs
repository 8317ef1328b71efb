// A question is named by the run that asked and its tool call id: two runs
// of a thread whose questions wait under the same tool call id (the fake
// CLI numbers its calls per reply, as some CLIs do) are each answered from
// their own form, on the page and in the store.
import assert from "node:assert/strict";
import { suiteApi } from "../../helpers/suite_api.mjs";

export default function questionByRun(suite) {
  const connected = (p) => p.getByTestId("conn-state").filter({ hasText: "已连接" }).waitFor();
  const { api, ok, until, newThread } = suiteApi(suite);
  const forms = (p) => p.getByTestId("question-answer");
  const noRunGoing = (p) => p.locator('[data-testid="run"][data-status="running"]').first().waitFor({ state: "detached" });
  const send = async (p, text) => {
    await p.getByPlaceholder(/发送消息/).fill(text);
    await p.getByRole("button", { name: "发送" }).click();
  };
  // The thread's stored question blocks, oldest first.
  const storedQuestions = async (threadId) => {
    const page = await ok("GET", `/messages/thread/${threadId}?limit=50`);
    const list = Array.isArray(page) ? page : page.messages;
    return list
      .filter((m) => m.role === "agent")
      .flatMap((m) => (m.contentBlocks ?? []).filter((b) => b.type === "question"))
      .map((b) => ({ run: b.invocationId, toolId: b.toolId, status: b.status, output: b.output ?? "" }));
  };

  return [
    [
      "two-questions-under-one-tool-call-id-are-each-answered-from-their-own-form",
      async () => {
        const agents = await ok("GET", "/agents");
        const dev = agents.find((r) => r.name === "Developer");
        assert.ok(dev, "the suite's Developer role is missing");
        const base = (await ok("GET", "/base-agents")).find((b) => b.name === "假 Claude");
        const checker =
          agents.find((r) => (r.mentionPatterns ?? []).includes("@checker")) ??
          (await ok("POST", "/agents", { name: "核对者", role: "checker", description: "", systemPrompt: "你核对。", baseAgentId: base.id, mentionPatterns: ["@checker"] }));
        const team = await ok("POST", "/workflows", { name: "同号的两个问题", description: "", agentIds: [dev.id, checker.id] });
        const t = await newThread("同号的两个问题");
        await ok("PUT", `/threads/${t.id}`, { workflowTemplateId: team.id });
        const p = await suite.context.newPage();
        try {
          await p.goto(`${suite.base}/threads/${t.id}`);
          await connected(p);
          await send(p, "[[question]] 请提问");
          await forms(p).first().waitFor();
          await noRunGoing(p);
          await send(p, "@checker [[question]] 请提问");
          await forms(p).nth(1).waitFor();
          await noRunGoing(p);
          const asked = await storedQuestions(t.id);
          assert.equal(asked.length, 2);
          assert.equal(asked[0].toolId, asked[1].toolId, "the two questions should share their tool call id");
          assert.notEqual(asked[0].run, asked[1].run);
          // A caller that names the question by its tool call id alone is
          // refused rather than handed either question.
          const alone = await api("POST", `/agents/question/${t.id}/answer`, { toolCallId: asked[0].toolId, answer: "谁的？" });
          assert.equal(alone.status, 409, JSON.stringify(alone.body));
          assert.match(alone.body.error, /^有 2 个问题在等待同一个 toolCallId 的回答/);
          assert.deepEqual(
            (await storedQuestions(t.id)).map((q) => q.status),
            ["waiting_user_input", "waiting_user_input"],
          );

          // Developer's form first: its answer is Developer's, and the
          // checker's question still waits, on the page and in the store.
          const devForm = forms(p).filter({ hasText: "Developer 在等待您的回答" });
          await devForm.getByPlaceholder("其他回答（可选）").fill("开发的回答");
          await devForm.getByRole("button", { name: "提交回答" }).click();
          await p.getByTestId("question-answered").filter({ hasText: "已回答：开发的回答" }).waitFor();
          await noRunGoing(p);
          await until("the first answer stored", async () => (await storedQuestions(t.id))[0].status === "success");
          let stored = await storedQuestions(t.id);
          assert.deepEqual(
            stored.map((q) => [q.status, q.output]),
            [
              ["success", "开发的回答"],
              ["waiting_user_input", ""],
            ],
          );
          assert.equal(await forms(p).count(), 1, "one form left");
          assert.equal(await forms(p).locator(".title").innerText(), `${checker.name} 在等待您的回答`);
          assert.equal(await p.getByTestId("question-answered").count(), 1, "the page shows both answered");

          const checkerForm = forms(p).first();
          await checkerForm.getByPlaceholder("其他回答（可选）").fill("核对的回答");
          await checkerForm.getByRole("button", { name: "提交回答" }).click();
          await p.getByTestId("question-answered").filter({ hasText: "已回答：核对的回答" }).waitFor();
          await forms(p).first().waitFor({ state: "detached" });
          await noRunGoing(p);
          await until("the second answer stored", async () => (await storedQuestions(t.id))[1].status === "success");
          stored = await storedQuestions(t.id);
          assert.deepEqual(
            stored.map((q) => q.output),
            ["开发的回答", "核对的回答"],
          );
        } finally {
          await p.close();
        }
      },
    ],
  ];
}
