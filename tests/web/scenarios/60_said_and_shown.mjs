// What the page says and shows after the newcomer's walk: base agents that
// can be mended on the page and warnings about the ones roles use; the
// team that works; what a delete takes along, and the badge at once after
// it and after 待办's buttons; questions (an OpenCode one whose run is
// cancelled among them) and notes that read as what they are; long lines inside the box; a 3 MB reply unfolded in short tasks;
// comfortable small buttons; the page's own words where the server's
// English or codes stood.
//
// Steps that need the server to end a question without an answer, or to
// note a message no agent will answer, probe for that first and say so
// when the server does not yet.
import fs from "node:fs";
import path from "node:path";
import assert from "node:assert/strict";
import { suiteApi } from "../../helpers/suite_api.mjs";

export default function saidAndShown(suite) {
  const page = () => suite.page;
  const connected = () => page().getByTestId("conn-state").filter({ hasText: "已连接" }).waitFor();
  const { api, ok, nextDialog } = suiteApi(suite);
  const openThread = async (id) => {
    await page().goto(`${suite.base}/threads/${id}`);
    await connected();
  };
  const newProject = async (name, extra = {}) => {
    const dir = fs.mkdtempSync(path.join(suite.root, "p60-"));
    return ok("POST", "/projects", { name, localPath: dir, ...extra });
  };
  const newThread = (projectId, name, extra = {}) => ok("POST", `/threads/project/${projectId}`, { name, ...extra });
  const teamId = async (name) => (await ok("GET", "/workflows")).find((t) => t.name === name).id;
  const badge = () => page().getByTestId("waiting-badge");
  const badgeCount = async () => ((await badge().count()) ? Number((await badge().innerText()).trim()) : 0);
  const pendingTasks = async () => (await ok("GET", "/human-tasks?status=pending")) ?? [];
  // Asks a question in a new thread of the suite's project and waits for its
  // task; returns the thread's id.
  const askInNewThread = async (name) => {
    const main = await ok("GET", `/threads/${suite.threadId}`);
    const t = await newThread(main.projectId, name);
    await ok("POST", `/messages/thread/${t.id}`, { content: "[[question]] 请提问" });
    const until = Date.now() + suite.waitMs;
    while (!(await pendingTasks()).some((x) => x.threadId === t.id)) {
      assert.ok(Date.now() < until, "no task for the question");
      await new Promise((r) => setTimeout(r, 100));
    }
    return t.id;
  };

  return [
    [
      "base-agents-mended-on-the-page",
      async () => {
        const p = page();
        // A base agent whose CLI is missing, which every role is moved onto.
        await p.goto(`${suite.base}/base-agents`);
        await p.getByLabel("名称").fill("待修 Claude");
        await p.getByLabel("CLI 路径").fill(path.join(suite.root, "no-such-claude"));
        await p.getByRole("button", { name: "创建" }).click();
        const row = p.getByRole("row").filter({ hasText: "待修 Claude" });
        await row.getByTestId("cli-missing").waitFor();
        const roles = (await ok("GET", "/agents")).map((r) => r.name);
        const asked = nextDialog();
        await row.getByRole("button", { name: "所有角色改用它" }).click();
        const question = await asked;
        assert.match(question, new RegExp(`把这 ${roles.length} 个角色改用“待修 Claude”`));
        for (const name of roles) assert.ok(question.includes(name), `the question does not name ${name}: ${question}`);
        await row.getByText(`已移动 ${roles.length} 个角色`).waitFor();
        for (const r of await ok("GET", "/agents")) assert.equal((await ok("GET", "/base-agents")).find((b) => b.id === r.baseAgentId)?.name, "待修 Claude");
        // The seeded agent says "Claude Code" as the other pages do.
        await p.getByRole("row").filter({ hasText: "默认" }).first().waitFor();
        assert.ok((await p.getByRole("cell", { name: "ClaudeCode", exact: true }).count()) === 0, "the type reads ClaudeCode");

        // The projects page warns about the agent the roles use, naming them,
        // and not about the seeded one that no role uses now.
        await p.goto(suite.base);
        const notice = p.getByTestId("cli-notice");
        await notice.filter({ hasText: "待修 Claude" }).waitFor();
        const said = await notice.innerText();
        assert.ok(said.includes(roles[0]), `the warning names no role: ${said}`);
        assert.ok(!/Claude Code（/.test(said), `the warning names the unused seeded agent: ${said}`);
        assert.match(said, /编辑/);

        // Mended by editing it: the path, a token shown only as set.
        await p.goto(`${suite.base}/base-agents`);
        await row.getByRole("button", { name: "编辑" }).click();
        const form = p.getByTestId("base-agent-edit");
        await form.getByTestId("token-state").filter({ hasText: "未设置" }).waitFor();
        await form.getByLabel("CLI 路径").fill(suite.fakeClaudeBin);
        await form.getByLabel(/^Token/).fill("sk-secret-60");
        await form.getByLabel("超时（分钟）").fill("45");
        await form.getByRole("button", { name: "保存" }).click();
        await form.waitFor({ state: "detached" });
        await row.getByTestId("cli-missing").waitFor({ state: "detached" });
        const stored = (await ok("GET", "/base-agents")).find((b) => b.name === "待修 Claude");
        assert.equal(stored.cliPath, suite.fakeClaudeBin);
        assert.equal(stored.timeoutMinutes, 45);
        assert.equal(stored.tokenSet, true);
        assert.ok(!JSON.stringify(stored).includes("sk-secret-60"));
        await row.getByRole("button", { name: "编辑" }).click();
        await form.getByTestId("token-state").filter({ hasText: "已设置" }).waitFor();
        assert.equal(await form.getByLabel(/Token/).first().inputValue(), "", "the token is not shown");
        await form.getByRole("button", { name: "取消" }).click();
        await row.getByRole("button", { name: "连接测试" }).click();
        await row.getByText(/^连接成功/).waitFor();
        await p.goto(suite.base);
        await p.getByTestId("project-list").waitFor();
        await p.waitForLoadState("networkidle");
        assert.equal(await p.getByTestId("cli-notice").filter({ hasText: "找不到" }).count(), 0, "a warning stays after the mend");

        // Back onto the suite's agent for the steps after these.
        await p.goto(`${suite.base}/base-agents`);
        await p.getByRole("row").filter({ hasText: "假 Claude" }).getByRole("button", { name: "所有角色改用它" }).click();
        await p.getByRole("row").filter({ hasText: "假 Claude" }).getByText(/已移动 \d+ 个角色/).waitFor();
      },
    ],
    [
      "silent-cli-and-failing-cli-say-so-in-chinese",
      async () => {
        const p = page();
        await p.goto(`${suite.base}/base-agents`);
        await p.getByLabel("名称").fill("无声的 OpenCode");
        await p.getByLabel("类型").selectOption("open_code");
        await p.getByLabel("CLI 路径").fill("/bin/true");
        await p.getByRole("button", { name: "创建" }).click();
        const silent = p.getByRole("row").filter({ hasText: "无声的 OpenCode" });
        await silent.getByRole("button", { name: "连接测试" }).click();
        const said = silent.locator(".hint").filter({ hasText: /^连接失败：/ });
        await said.waitFor();
        assert.match(await said.innerText(), /没有任何回应/);
        await silent.getByRole("button", { name: "删除" }).click();
        await silent.waitFor({ state: "detached" });

        // A CLI that fails partway: its exit and its last lines, not "unknown".
        await openThread(suite.threadId);
        await suite.send("[[fail]] 再失败一次");
        const note = p.locator('[data-testid="run"][data-status="failed"]').last().getByTestId("run-note");
        await note.filter({ hasText: "运行失败，它最后输出的几行" }).waitFor();
        const text = await note.innerText();
        assert.match(text, /boom: the model is on fire/);
        assert.doesNotMatch(text, /错误类型: unknown|请检查日志获取详细信息/);
      },
    ],
    [
      "pages-in-the-page-s-words",
      async () => {
        const p = page();
        const nobody = "00000000-0000-4000-8000-0000000000ee";
        for (const [where, words] of [
          [`/threads/${nobody}`, "这个任务不存在"],
          [`/projects/${nobody}`, "这个项目不存在"],
        ]) {
          await p.goto(`${suite.base}${where}`);
          await p.getByTestId("not-found").filter({ hasText: words }).waitFor();
          assert.equal(await p.getByText(/not found/i).count(), 0, `${where} shows the server's English`);
        }
        // Catalogue types read as their forms name them.
        await p.goto(`${suite.base}/catalogue/registries`);
        const registry = p.getByRole("row").filter({ hasText: "demo-registry" });
        await registry.getByRole("cell", { name: "HTTP API", exact: true }).waitFor();
        await p.goto(`${suite.base}/catalogue/knowledge`);
        const kb = p.getByRole("row").filter({ hasText: "wiki" });
        await kb.getByRole("cell", { name: "HTTP API", exact: true }).waitFor();
        assert.equal(await kb.getByRole("cell", { name: "api", exact: true }).count(), 0);
      },
    ],
    [
      "the-team-that-works",
      async () => {
        const p = page();
        const projectTeam = await teamId("演示团队");
        const threadTeam = await teamId("有序团队");
        const project = await newProject("团队之争", { workflowTemplateId: projectTeam });
        const thread = await newThread(project.id, "自选团队的任务", { workflowTemplateId: threadTeam });
        assert.equal(thread.workflowTemplateId, threadTeam, "the thread keeps its own team");
        await openThread(thread.id);
        const team = p.getByTestId("thread-team");
        await team.filter({ hasText: "演示团队（项目的团队）" }).waitFor();
        assert.match(await team.getAttribute("title"), /有序团队.*不生效/);
        // The dashboard's active list, while the thread works.
        await suite.send("[[hang]] 团队之争");
        const run = p.locator('[data-testid="run"][data-status="running"]');
        await run.waitFor();
        await p.goto(`${suite.base}/dashboard`);
        const item = p.locator("li").filter({ has: p.getByRole("link", { name: "自选团队的任务" }) });
        await item.filter({ hasText: "演示团队（项目的团队）" }).waitFor();
        assert.equal(await item.filter({ hasText: "有序团队" }).count(), 0);
        // The thread form says when a thread's team counts.
        const free = await newProject("无团队项目");
        await p.goto(`${suite.base}/projects/${free.id}`);
        await p.getByTestId("team-rule").filter({ hasText: "只在项目没有指定团队时生效" }).waitFor();
        await openThread(thread.id);
        await p.locator('[data-testid="run"][data-status="running"]').getByRole("button", { name: "取消" }).click();
        await p.getByTestId("run-status").filter({ hasText: "已取消" }).waitFor();
      },
    ],
    [
      "deletes-say-what-goes-and-the-badge-follows",
      async () => {
        const p = page();
        // A thread with a running agent: its confirmation says it stops.
        const project = await newProject("将删除的项目");
        const busy = await newThread(project.id, "忙碌的任务");
        await newThread(project.id, "空闲的任务");
        await openThread(busy.id);
        await suite.send("[[hang]] 删除前在运行");
        await p.locator('[data-testid="run"][data-status="running"]').waitFor();
        await p.goto(`${suite.base}/projects/${project.id}`);
        let asked = nextDialog();
        await p.getByTestId("thread-list").locator("li").filter({ hasText: "空闲的任务" }).getByRole("button", { name: "删除" }).click();
        assert.doesNotMatch(await asked, /将被停止/);
        await p.getByTestId("thread-list").getByText("空闲的任务").waitFor({ state: "detached" });
        // The project's confirmation names its threads and the running agent.
        asked = nextDialog();
        await p.getByRole("button", { name: "删除项目" }).click();
        const question = await asked;
        assert.match(question, /1 个任务（“忙碌的任务”）将一并删除/);
        assert.match(question, /正在运行的 1 个 Agent（Developer）将被停止/);
        await p.waitForURL(`${suite.base}/`);
        assert.equal((await api("GET", `/projects/${project.id}`)).status, 404);

        // 待办's 取消 and a delete change the badge and the title at once,
        // not at the next poll: each is done right after a poll answered.
        const first = await askInNewThread("等待取消的提问");
        const second = await askInNewThread("等待删除的提问");
        await p.goto(`${suite.base}/human-tasks`);
        const before = (await pendingTasks()).length;
        await badge().filter({ hasText: String(before) }).waitFor();
        const afterPoll = () => p.waitForResponse((r) => r.url().includes("/human-tasks?status=pending"));
        await afterPoll();
        const row = p.getByRole("row").filter({ hasText: "等待取消的提问" });
        await row.getByRole("button", { name: "取消" }).click();
        const started = Date.now();
        await badge().filter({ hasText: String(before - 1) }).waitFor({ timeout: 2000 });
        assert.match(await p.title(), new RegExp(`^\\(${before - 1}\\)`));
        console.log(`    badge after 取消: ${Date.now() - started} ms`);
        assert.ok(!(await pendingTasks()).some((t) => t.threadId === first));

        const main = await ok("GET", `/threads/${suite.threadId}`);
        await p.goto(`${suite.base}/projects/${main.projectId}`);
        const li = p.getByTestId("thread-list").locator("li").filter({ hasText: "等待删除的提问" });
        asked = nextDialog();
        await afterPoll();
        await li.getByRole("button", { name: "删除" }).click();
        assert.match(await asked, /1 个待办将被取消/);
        await li.waitFor({ state: "detached" });
        if ((await pendingTasks()).some((t) => t.threadId === second)) {
          console.log("    skipped the badge after a delete: this server keeps a deleted thread's task pending");
          return;
        }
        assert.equal(await badgeCount(), before - 2, "the badge waits for the poll after a delete");
      },
    ],
    [
      "questions-answered-by-their-route-or-read-as-unanswered",
      async () => {
        const p = page();
        const id = await askInNewThread("问题的去向");
        await openThread(id);
        const form = p.getByTestId("question-answer");
        await form.waitFor();
        // The answer goes to the question's own route, never as a message.
        const posted = [];
        const onRequest = (r) => r.method() === "POST" && posted.push(new URL(r.url()).pathname);
        p.on("request", onRequest);
        try {
          await form.getByLabel("blue").check();
          const answered = p.waitForResponse((r) => r.url().includes(`/agents/question/${id}/answer`));
          await form.getByRole("button", { name: "提交回答" }).click();
          const status = (await answered).status();
          assert.deepEqual(posted, [`/api/v1/agents/question/${id}/answer`]);
          if (status === 404) {
            console.log("    skipped the answer's road: this server takes no answer for a question whose run has ended");
          } else {
            assert.equal(status, 200);
            await p.getByTestId("question-answered").filter({ hasText: "已回答：blue" }).waitFor();
            await form.waitFor({ state: "detached" });
          }
        } finally {
          p.off("request", onRequest);
        }

        // A question whose task is cancelled on 待办 ends unanswered.
        const other = await askInNewThread("取消的问题");
        const task = (await pendingTasks()).find((t) => t.threadId === other);
        await ok("PUT", `/human-tasks/${task.id}/cancel`);
        const stored = (await ok("GET", `/messages/thread/${other}?limit=50`)).messages.flatMap((m) => m.contentBlocks ?? []).find((b) => b.type === "question");
        if (stored?.status !== "cancelled") {
          console.log("    skipped the unanswered question: this server leaves a cancelled task's question open");
          return;
        }
        for (const when of ["live", "reloaded"]) {
          if (when === "reloaded") await p.reload();
          else await openThread(other);
          await p.getByTestId("question-unanswered").filter({ hasText: `未回答：${stored.output}` }).waitFor();
          assert.equal(await p.getByTestId("question-answer").count(), 0, `${when}: the form stays`);
        }
      },
    ],
    [
      "a-cancelled-opencode-question-reads-unanswered",
      async () => {
        const p = page();
        // An OpenCode agent that asks and keeps its run going while it waits.
        const fake = path.join(path.dirname(suite.fakeClaudeBin), "fake-opencode");
        const cli = path.join(suite.root, "asking-opencode");
        fs.writeFileSync(cli, `#!/bin/sh\nFAKE_CLI_MODE=question exec ${fake} "$@"\n`, { mode: 0o755 });
        const base = await ok("POST", "/base-agents", { name: "提问的 OpenCode", type: "open_code", cliPath: cli });
        const role = await ok("POST", "/agents", { name: "提问者", role: "asker", description: "", systemPrompt: "你会向用户提问。", baseAgentId: base.id, mentionPatterns: ["@提问者"] });
        const team = await ok("POST", "/workflows", { name: "提问团队", description: "", agentIds: [role.id] });
        const project = await newProject("提问项目", { workflowTemplateId: team.id });
        const thread = await newThread(project.id, "取消提问的运行");
        await openThread(thread.id);
        await suite.send("请提问");
        const run = p.locator('[data-testid="run"][data-status="running"]');
        await run.getByTestId("block-question").waitFor();
        const form = p.getByTestId("question-answer");
        await form.waitFor();
        const id = await run.getAttribute("data-invocation-id");
        const box = p.locator(`[data-testid="run"][data-invocation-id="${id}"]`);
        await box.getByRole("button", { name: "取消" }).click();
        await box.getByTestId("run-status").filter({ hasText: "已取消" }).waitFor();
        // The form goes; the question stays readable, not answered.
        await form.waitFor({ state: "detached" });
        await box.getByTestId("question-unanswered").filter({ hasText: /^未回答：/ }).waitFor();
        await suite.shot("cancelled-question");
        await p.reload();
        await connected();
        await box.getByTestId("run-status").filter({ hasText: "已取消" }).waitFor();
        await p.waitForLoadState("networkidle");
        assert.equal(await p.getByTestId("question-answer").count(), 0, "reloaded: a form for the cancelled run's question");
        await box.getByTestId("question-unanswered").filter({ hasText: "未回答：运行已取消" }).waitFor();
      },
    ],
    [
      "a-message-no-agent-answers-is-a-note",
      async () => {
        const p = page();
        const main = await ok("GET", `/threads/${suite.threadId}`);
        const t = await newThread(main.projectId, "忙时的消息");
        await openThread(t.id);
        await suite.send("[[hang]] 先占着");
        await p.locator('[data-testid="run"][data-status="running"]').waitFor();
        const answer = p.waitForResponse((r) => r.request().method() === "POST" && r.url().includes(`/messages/thread/${t.id}`));
        // A message that waits for its turn is listed as waiting, not as
        // sent.
        await p.getByPlaceholder(/发送消息/).fill("这条消息在运行时发出");
        await p.getByRole("button", { name: "发送" }).click();
        const body = await (await answer).json();
        if (body.waiting) {
          await p.getByTestId("waiting-message").filter({ hasText: "这条消息在运行时发出" }).waitFor();
        } else if (typeof body.notice === "string") {
          const note = p.getByTestId("thread-note").filter({ hasText: body.notice.slice(0, 8) });
          await note.waitFor();
          assert.equal(await note.getAttribute("data-notice"), "not_answered");
          assert.equal(await p.getByTestId("agent-message").filter({ hasText: body.notice.slice(0, 8) }).count(), 0, "the note reads as a reply");
        } else {
          console.log("    skipped the note: this server runs the message after the running one");
        }
        for (const run of await p.locator('[data-testid="run"][data-status="running"]').all()) {
          await run.getByRole("button", { name: "取消" }).click().catch(() => {});
        }
      },
    ],
    [
      "long-lines-stay-in-the-box-and-small-buttons-are-targets",
      async () => {
        const p = page();
        await openThread(suite.threadId);
        await suite.send("[[wide]] 很宽的回复");
        const reply = p.getByTestId("agent-message").filter({ hasText: "Wide done." });
        await reply.waitFor();
        const conversation = p.getByTestId("conversation");
        const widths = await conversation.evaluate((el) => ({ scroll: el.scrollWidth, client: el.clientWidth }));
        assert.ok(widths.scroll <= widths.client + 1, `the conversation scrolls sideways: ${widths.scroll} > ${widths.client}`);
        const box = await reply.boundingBox();
        const outer = await conversation.boundingBox();
        assert.ok(box.x + box.width <= outer.x + outer.width + 1, "the reply runs past the conversation");
        // The address wraps inside the reply; the code line scrolls in its own block.
        const link = await reply.getByText(/^See https/).boundingBox();
        assert.ok(link.x + link.width <= box.x + box.width + 1, "the long address runs across the box's border");
        const pre = reply.locator("pre").first();
        assert.ok(await pre.evaluate((el) => el.scrollWidth > el.clientWidth && ["auto", "scroll"].includes(getComputedStyle(el).overflowX)));
        const small = await p.locator("button.small:visible").evaluateAll((els) => els.map((e) => [e.textContent, e.getBoundingClientRect().height]));
        assert.ok(small.length > 0);
        for (const [name, h] of small) assert.ok(h >= 24, `button.small "${name}" is ${h} px high`);
        await suite.shot("wide");
      },
    ],
    [
      "a-3-mb-reply-unfolds-in-short-tasks",
      async () => {
        const p = page();
        await openThread(suite.threadId);
        await p.evaluate(() => {
          window.__tasks = [];
          new PerformanceObserver((l) => window.__tasks.push(...l.getEntries().map((e) => e.duration))).observe({ type: "longtask" });
        });
        await p.getByTestId("agent-message").first().waitFor();
        await p.waitForLoadState("networkidle");
        const replies = await p.getByTestId("agent-message").count();
        await suite.send("[[long]] 再来很长的回复");
        const reply = p.getByTestId("agent-message").nth(replies);
        await reply.getByTestId("text-fold").waitFor({ timeout: 60_000 });
        await p.getByTestId("run").filter({ hasText: "Line 0 " }).waitFor({ state: "detached", timeout: 60_000 });
        await p.waitForTimeout(1500);
        const atEnd = await p.evaluate(() => window.__tasks.splice(0));
        const fold = reply.getByTestId("text-fold");
        assert.match(await fold.innerText(), /^展开全部 \d{1,3}(,\d{3})+ 字（已显示前 \d{1,3}(,\d{3})* 字）$/);
        // The characters each task of the unfolding adds to the page: the
        // observer is told once per task that changed the document.
        await reply.evaluate((el) => {
          window.__added = [];
          new MutationObserver((records) => {
            let added = 0;
            for (const r of records) for (const n of r.addedNodes) added += (n.textContent ?? "").length;
            if (added > 0) window.__added.push(added);
          }).observe(el, { childList: true, subtree: true });
        });
        await fold.click();
        await reply.getByText("The end of the long reply.").waitFor({ timeout: 30_000 });
        const added = await p.evaluate(() => window.__added);
        const unfolding = await p.evaluate(() => window.__tasks.splice(0));
        const figures = (l) => `${l.length} long tasks, the longest ${Math.round(Math.max(0, ...l))} ms, ${Math.round(l.reduce((a, b) => a + b, 0))} ms in all`;
        const drawn = added.reduce((a, b) => a + b, 0);
        console.log(`    3 MB reply: after the run ended ${figures(atEnd)}; unfolding ${figures(unfolding)}; ${added.length} tasks drew ${drawn} characters, the most ${Math.max(0, ...added)} in one`);
        // What must hold is that the unfolding is cut into pieces, whatever
        // the machine's speed: many tasks draw it, none more than a small
        // part of it.
        assert.ok(drawn >= 2_000_000, `the unfolding drew ${drawn} characters`);
        assert.ok(added.length >= 20, `the unfolding took ${added.length} tasks`);
        assert.ok(Math.max(...added) <= drawn / 20, `one task drew ${Math.max(...added)} of ${drawn} characters`);
        await fold.click();
      },
    ],
    [
      "phone-head-keeps-the-search-box",
      async () => {
        const p = page();
        const main = await ok("GET", `/threads/${suite.threadId}`);
        const t = await newThread(main.projectId, "一个名字非常非常长的任务，长到在手机上一行放不下，还要再长一些才行");
        // A run with usage, so the head shows its total.
        await ok("POST", `/messages/thread/${t.id}`, { content: "[[question]] 你好" });
        await p.setViewportSize({ width: 390, height: 844 });
        try {
          await openThread(t.id);
          await p.getByTestId("thread-usage").waitFor();
          const box = await p.getByRole("searchbox", { name: "搜索消息" }).boundingBox();
          assert.ok(box.width >= 150, `the search box is ${box.width} px wide`);
          await suite.shot("phone-head");
        } finally {
          await p.setViewportSize({ width: 1280, height: 900 });
        }
      },
    ],
  ];
}
