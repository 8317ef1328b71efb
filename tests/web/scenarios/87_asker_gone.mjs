// A question whose agent is gone ends, and the open page says so at once:
// an OpenCode CLI killed while its question waits takes the answer form
// with it, the question reads why it went unanswered, and the task the
// question made leaves the badge, all without a reload.
import fs from "node:fs";
import path from "node:path";
import assert from "node:assert/strict";
import { suiteApi } from "../../helpers/suite_api.mjs";

export default function askerGone(suite) {
  const page = () => suite.page;
  const connected = (p = page()) => p.getByTestId("conn-state").filter({ hasText: "已连接" }).waitFor();
  const { ok, until, pendingTasks, badgeFollows, newThread, askingOpenCodeRole } = suiteApi(suite);

  return [
    [
      "a-question-whose-agent-died-ends-on-the-open-page",
      async () => {
        const p = page();
        const pids = path.join(suite.root, "asker-gone.pids");
        const asker = await askingOpenCodeRole("临终提问者", "dying-asker", "87", { FAKE_CLI_PID_FILE: pids });
        const team = await ok("POST", "/workflows", { name: "临终团队", description: "", agentIds: [asker.id] });
        const t = await newThread("提问后 CLI 退出");
        await ok("PUT", `/threads/${t.id}`, { workflowTemplateId: team.id });
        await p.goto(`${suite.base}/threads/${t.id}`);
        await connected(p);
        await p.getByPlaceholder(/发送消息/).fill("请提问");
        await p.getByRole("button", { name: "发送" }).click();
        const form = p.getByTestId("question-answer");
        await form.waitFor();
        await p.getByTestId("block-question").filter({ hasText: "Which colour?" }).first().waitFor();
        await until("no task for the question", async () => (await pendingTasks()).some((x) => x.threadId === t.id));
        await badgeFollows(p, "asked");

        // The CLI dies as a crash would while the question waits. A reload
        // would hide a page that does not follow the ending: none may come.
        const pid = Number(fs.readFileSync(pids, "utf8").trim().split("\n").pop());
        assert.ok(pid > 0, "the fake OpenCode wrote no PID");
        await p.evaluate(() => (window.__notReloaded = true));
        process.kill(pid, "SIGKILL");

        await form.waitFor({ state: "detached" });
        const ended = p.getByTestId("question-unanswered").filter({ hasText: "提问的 Agent 已退出" });
        await ended.waitFor();
        assert.equal(await p.getByTestId("question-answered").count(), 0, "the ended question reads as answered");
        await until("the question's task is still pending", async () => !(await pendingTasks()).some((x) => x.threadId === t.id));
        await badgeFollows(p, "the asker gone");
        assert.equal(await p.evaluate(() => window.__notReloaded === true), true, "the page was reloaded");
        await suite.shot("ended-live");

        // Read again, the page tells the same.
        await p.reload();
        await connected(p);
        await ended.waitFor();
        assert.equal(await p.getByTestId("question-answer").count(), 0, "reloaded: a form for the ended question");
      },
    ],
  ];
}
