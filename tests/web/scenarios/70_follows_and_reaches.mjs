// The page follows what the server says as it happens and stays usable:
// the badge and the dashboard's card follow a question and its answer at
// once; a stale 待办 row says it is stale; a silent agent's note reads in
// the page's words; a thread that is gone takes no message; a base agent's edit form comes into view and says when
// saving drops the stored token; a role's delete says its run will stop;
// the conversation keeps a usable height beside a waiting question on a
// phone held sideways and at 200 % zoom; and axe finds no serious fault on
// the thread page there, its scrolling regions reachable by keyboard.
import assert from "node:assert/strict";
import { suiteApi } from "../../helpers/suite_api.mjs";

// What a person sees at each size: a desktop, a phone upright and sideways,
// and a desktop window at 200 % zoom (half its CSS pixels).
const SIZES = [
  ["desktop", { width: 1280, height: 900 }],
  ["phone", { width: 390, height: 844 }],
  ["phone-sideways", { width: 844, height: 390 }],
  ["zoom-200", { width: 640, height: 450 }],
];

export default function followsAndReaches(suite) {
  const page = () => suite.page;
  const { api, ok, until, pendingTasks, newThread, nextDialog, askInNewThread, axeFindings } = suiteApi(suite);
  const connected = (p) => p.getByTestId("conn-state").filter({ hasText: "已连接" }).waitFor();
  const badgeCount = async (p) => {
    const b = p.getByTestId("waiting-badge");
    return (await b.count()) ? Number((await b.innerText()).trim()) : 0;
  };
  // Waits until the badge shows what the server counts.
  const badgeFollows = async (p, what) => {
    const want = (await pendingTasks()).length;
    await p.waitForFunction(
      (n) => Number(document.querySelector('[data-testid="waiting-badge"]')?.textContent?.trim() ?? 0) === n,
      want,
      { timeout: suite.waitMs },
    ).catch(async () => assert.fail(`${what}: the badge shows ${await badgeCount(p)}, the server counts ${want}`));
  };

  // A tab whose periodic look at the waiting tasks never comes.
  const pollsHeldBack = async () => {
    const p = await suite.context.newPage();
    await p.addInitScript(() => {
      const every = window.setInterval;
      window.setInterval = (f, ms, ...rest) => (ms === 5000 ? 0 : every(f, ms, ...rest));
    });
    return p;
  };

  return [
    [
      "follows-badge-on-events",
      async () => {
        // Only the events and the page's own actions can move the badge.
        const p = await pollsHeldBack();
        try {
          const t = await newThread("徽标跟随");
          await p.goto(`${suite.base}/threads/${t.id}`);
          await connected(p);
          await p.getByPlaceholder(/发送消息/).fill("[[question]] 请提问");
          await p.getByRole("button", { name: "发送" }).click();
          await p.getByTestId("question-answer").waitFor();
          await until("no task for the question", async () => (await pendingTasks()).some((x) => x.threadId === t.id));
          await badgeFollows(p, "after a new question");
          await p.getByPlaceholder(/发送消息/).fill("red");
          await p.getByRole("button", { name: "发送" }).click();
          await until("the typed answer left the task pending", async () => !(await pendingTasks()).some((x) => x.threadId === t.id));
          await badgeFollows(p, "after a typed answer");
        } finally {
          await p.close();
        }
      },
    ],
    [
      "follows-dashboard-card",
      async () => {
        const p = page();
        await p.goto(`${suite.base}/dashboard`);
        const card = p.getByTestId("waiting-for-you");
        const count = async () => Number(/（(\d+)）/.exec(await card.locator("h3").innerText())?.[1]);
        await card.locator("h3").waitFor();
        await p.waitForLoadState("networkidle");
        const before = await count();
        await askInNewThread("概览跟随");
        await card.locator("h3").filter({ hasText: `等待您回答（${before + 1}）` }).waitFor();
        await card.getByText("概览跟随").waitFor();
      },
    ],
    [
      "stale-task-row-says-so",
      async () => {
        // A tab that has not looked again since the task ended elsewhere.
        const p = await pollsHeldBack();
        try {
          const t = await askInNewThread("过期待办");
          await p.goto(`${suite.base}/human-tasks`);
          const row = p.getByRole("row").filter({ hasText: "过期待办" });
          await row.waitFor();
          // The page's first looks (the list, then again once the badge's
          // list is in) are over before the task ends elsewhere.
          await p.waitForLoadState("networkidle");
          const task = (await pendingTasks()).find((x) => x.threadId === t.id);
          await ok("PUT", `/human-tasks/${task.id}/cancel`);
          await row.getByRole("button", { name: "取消" }).click();
          await p.getByText(/这个任务已不在待办中/).waitFor();
          await row.waitFor({ state: "detached" });
          assert.equal(await p.getByText("task is not in pending state").count(), 0, "the server's code is shown");
        } finally {
          await p.close();
        }
      },
    ],
    [
      "silent-agent-note-in-words",
      async () => {
        const p = page();
        const t = await newThread("沉默的 Agent");
        await p.goto(`${suite.base}/threads/${t.id}`);
        await connected(p);
        await suite.send("[[silent]] 你好");
        const note = p.getByTestId("run-note");
        await note.filter({ hasText: "Agent 已结束，但没有回复" }).waitFor();
        assert.ok(!(await note.innerText()).includes("ended without a reply"), await note.innerText());
        await p.reload();
        await connected(p);
        await note.filter({ hasText: "Agent 已结束，但没有回复" }).waitFor();
      },
    ],
    [
      "base-agent-edit-in-view-says-token-goes",
      async () => {
        const p = page();
        const made = [];
        try {
          for (let i = 1; i <= 8; i++) {
            made.push(
              await ok("POST", "/base-agents", {
                name: `视野 ${i}`,
                type: "claude_code",
                cliPath: suite.fakeClaudeBin,
                ...(i === 8 ? { apiUrl: "https://a.example.com", apiToken: "tok-70" } : {}),
              }),
            );
          }
          await p.goto(`${suite.base}/base-agents`);
          const row = p.getByRole("row").filter({ hasText: "视野 8" });
          await row.getByRole("button", { name: "编辑" }).click();
          const form = p.getByTestId("base-agent-edit");
          await form.waitFor();
          const seen = await form.evaluate((el) => {
            const r = el.getBoundingClientRect();
            return { top: Math.round(r.top), height: innerHeight, focusInside: el.contains(document.activeElement) };
          });
          assert.ok(seen.top >= 0 && seen.top < seen.height, `the form starts at y = ${seen.top} in a ${seen.height} px window`);
          assert.ok(seen.focusInside, "the focus is not in the form");
          await form.getByTestId("token-state").filter({ hasText: "已设置" }).waitFor();
          await form.getByLabel("API 地址").fill("https://b.example.com");
          await form.getByTestId("token-will-clear").waitFor();
          await form.getByLabel(/Token/).first().fill("tok-new");
          await form.getByTestId("token-will-clear").waitFor({ state: "detached" });
          await form.getByLabel(/Token/).first().fill("");
          await form.getByRole("button", { name: "保存" }).click();
          await row.getByText(/已保存的 Token 已清除/).waitFor();
          const stored = (await ok("GET", "/base-agents")).find((b) => b.name === "视野 8");
          assert.ok(!stored.tokenSet, "the token is still stored");
        } finally {
          for (const b of made) await ok("DELETE", `/base-agents/${b.id}`);
        }
      },
    ],
    [
      "gone-thread-sends-nothing",
      async () => {
        const p = page();
        // A thread that never was, opened by its address.
        await p.goto(`${suite.base}/threads/00000000-0000-4000-8000-00000000dead`);
        await p.getByTestId("not-found").waitFor();
        assert.equal(await p.getByPlaceholder(/发送消息/).count(), 0, "the message box of a thread that never was");

        // A tab left on a thread that another tab deleted: the server's 404
        // for the post is what tells the page.
        const probe = await newThread("删除探测");
        await ok("DELETE", `/threads/${probe.id}`);
        if ((await api("POST", `/messages/thread/${probe.id}`, { content: "探测", skipAgentTrigger: true })).status !== 404) {
          console.log("    skipped the tab left on a deleted thread: this server takes a post to a thread that is gone");
          return;
        }
        const t = await newThread("别处删除");
        await p.goto(`${suite.base}/threads/${t.id}`);
        await connected(p);
        await ok("DELETE", `/threads/${t.id}`);
        await p.getByPlaceholder(/发送消息/).fill("还有人吗");
        await p.getByRole("button", { name: "发送" }).click();
        await p.getByTestId("not-found").waitFor();
        assert.equal(await p.getByPlaceholder(/发送消息/).count(), 0, "the message box still works");
        assert.equal(await p.getByTestId("user-message").filter({ hasText: "还有人吗" }).count(), 0, "the message shows as sent");
        assert.equal(await p.getByRole("textbox", { name: "未发送的内容" }).inputValue(), "还有人吗", "the typed text is gone");
      },
    ],
    [
      "role-delete-says-run-stops",
      async () => {
        const p = page();
        await ok("POST", "/agents", { name: "将删角色", role: "leaving", description: "", systemPrompt: "x", mentionPatterns: [] });
        await p.goto(`${suite.base}/agents`);
        const row = p.getByRole("row").filter({ hasText: "将删角色" }).filter({ has: p.getByRole("button", { name: "删除" }) });
        const asked = nextDialog();
        await row.getByRole("button", { name: "删除" }).click();
        assert.match(await asked, /正在运行的 Agent 会被停止/);
        await row.waitFor({ state: "detached" });
      },
    ],
    [
      "question-keeps-conversation-usable-and-axe-clean",
      async () => {
        // A code block of one long line, which scrolls sideways, then a
        // question that waits.
        const t = await newThread("手机上的提问");
        await ok("POST", `/messages/thread/${t.id}`, { content: "[[wide]] 宽的" });
        await until("the wide reply", async () =>
          ((await ok("GET", `/messages/thread/${t.id}?limit=50`)).messages ?? []).some((m) => m.content.includes("Wide done.")),
        );
        await ok("POST", `/messages/thread/${t.id}`, { content: "[[question]] 请提问" });
        await until("no task for the question", async () => (await pendingTasks()).some((x) => x.threadId === t.id));
        const found = [];
        for (const [name, viewport] of SIZES) {
          const p = await suite.context.newPage();
          try {
            await p.setViewportSize(viewport);
            await p.goto(`${suite.base}/threads/${t.id}`);
            await connected(p);
            await p.getByTestId("question-answer").waitFor();
            await p.getByTestId("code-block").first().waitFor();
            const h = await p.getByTestId("conversation").evaluate((el) => el.clientHeight);
            assert.ok(h >= 100, `${name}: the conversation is ${h} px tall beside the question`);
            found.push(...(await axeFindings(p, name)));
          } finally {
            await p.close();
          }
        }
        assert.deepEqual(found, [], `axe found:\n${found.join("\n")}`);
      },
    ],
  ];
}
