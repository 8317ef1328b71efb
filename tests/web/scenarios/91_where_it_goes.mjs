// What the page says of where a message goes never runs backwards and
// holds a send only for a reason. A change heard before the page's own
// revision check is answered leaves the page reading nothing more (the
// reads over seconds after are counted); with the socket down, changes
// that do not move the message hold no send and the page says its preview
// may be behind, while a change that moves it holds the send once; two
// quick changes of the thread's team with a slow answer end on the later
// team; a failed read of the roles comes back without a reload; and the
// composer's error line is in the window at 200 % zoom and on a phone
// held sideways.
import assert from "node:assert/strict";
import { suiteApi } from "../../helpers/suite_api.mjs";

export default function whereItGoes(suite) {
  const connected = (p) => p.getByTestId("conn-state").filter({ hasText: "已连接" }).waitFor();
  const { ok, until, newThread } = suiteApi(suite);
  const composer = (p) => p.getByPlaceholder(/发送消息/);
  const where = (p) => p.getByTestId("composer-where");
  const sendButton = (p) => p.getByRole("button", { name: "发送" });
  const composerError = (p) => p.locator("form.composer").getByRole("alert");
  const fakeClaude = async () => {
    const base = (await ok("GET", "/base-agents")).find((b) => b.name === "假 Claude");
    assert.ok(base, "the suite's fake Claude is missing");
    return base;
  };
  const role = async (name, pattern) =>
    ok("POST", "/agents", { name, role: pattern.slice(1), description: "", systemPrompt: "你帮忙。", baseAgentId: (await fakeClaude()).id, mentionPatterns: [pattern] });
  const roleId = async (name) => {
    const r = (await ok("GET", "/agents")).find((a) => a.name === name);
    assert.ok(r, `no role named ${name}`);
    return r.id;
  };
  const team = (name, agentIds) => ok("POST", "/workflows", { name, description: "", agentIds });
  const threadOf = async (name, teamId) => {
    const t = await newThread(name);
    await ok("PUT", `/threads/${t.id}`, { workflowTemplateId: teamId });
    return t;
  };
  // An edit of a role no message here goes to: it moves the server's
  // routing revision and nothing else.
  let edits = 0;
  const editUnrelated = async (id) => {
    const r = await ok("GET", `/agents/${id}`);
    await ok("PUT", `/agents/${id}`, { ...r, description: `改动 ${++edits}` });
  };
  // The page's reads of what decides where a message goes, by kind.
  const countReads = (p) => {
    const n = { revision: 0, lists: 0 };
    p.on("request", (r) => {
      const u = new URL(r.url()).pathname;
      if (u === "/api/v1/agents/addressing/revision") n.revision++;
      else if (u === "/api/v1/agents/addressing" || u === "/api/v1/workflows") n.lists++;
    });
    return n;
  };
  // The server's answer now, to hand the page later. Node's fetch takes no
  // header of raw UTF-8 bytes (the person's name): reads need no name.
  const answerNow = (route) => {
    const headers = { ...route.request().headers() };
    delete headers["x-user-id"];
    return route.fetch({ headers });
  };
  const userMessages = async (threadId) =>
    (await ok("GET", `/messages/thread/${threadId}?limit=50`)).messages.filter((m) => m.role === "user").map((m) => m.content);

  return [
    [
      "a-change-heard-before-the-page-s-own-check-is-answered-reads-once",
      async () => {
        const other = await role("旁观者", "@onlooker");
        const t = await newThread("检查的回答来得晚");
        const p = await suite.context.newPage();
        try {
          await p.goto(`${suite.base}/threads/${t.id}`);
          await connected(p);
          await composer(p).fill("@dev 你好");
          await where(p).filter({ hasText: /^将发给 Developer/ }).waitFor();
          await p.waitForLoadState("networkidle");

          // The page's own check (as when the tab is shown again) reads the
          // revision before the change; its answer is held back until the
          // change's event has been heard and read on.
          let checkAnswer = null;
          let held = null;
          const release = new Promise((r) => (held = r));
          await p.route("**/api/v1/agents/addressing/revision", async (route) => {
            if (checkAnswer !== null) return route.fallback();
            checkAnswer = answerNow(route);
            const answer = await checkAnswer;
            await release;
            await route.fulfill({ response: answer });
          });
          await p.evaluate(() => document.dispatchEvent(new Event("visibilitychange")));
          await until("the page's check was not asked", async () => checkAnswer !== null);
          await checkAnswer;
          const listsRead = p.waitForResponse((r) => new URL(r.url()).pathname === "/api/v1/agents/addressing");
          await editUnrelated(other.id);
          await listsRead;
          await p.waitForLoadState("networkidle");

          const reads = countReads(p);
          held();
          // Seconds after, with nothing changed: the page reads on only if
          // it took the check's older revision for the server's.
          await p.waitForTimeout(4000);
          console.log(`    after the late answer: ${reads.revision} revision and ${reads.lists} list reads in 4 s`);
          assert.deepEqual(reads, { revision: 0, lists: 0 }, "the page read again with nothing changed");
          await where(p).filter({ hasText: /^将发给 Developer/ }).waitFor();
        } finally {
          await p.close();
        }
      },
    ],
    [
      "with-the-socket-down-only-a-change-that-moves-the-message-holds-it",
      async () => {
        const dev = await roleId("Developer");
        const other = (await ok("GET", "/agents")).find((a) => a.name === "旁观者") ?? (await role("旁观者", "@onlooker"));
        const scribe = await role("抄写员", "@scribe");
        const t0 = await team("抄写员在内", [dev, scribe.id]);
        const t = await threadOf("听不到变动", t0.id);
        const p = await suite.context.newPage();
        // A proxy that passes no WebSocket: every socket closes at once.
        await p.routeWebSocket(/\/api\/v1\/ws/, (ws) => ws.close());
        let editing = true;
        const churn = (async () => {
          while (editing) {
            await editUnrelated(other.id);
            await new Promise((r) => setTimeout(r, 150));
          }
        })();
        try {
          await p.goto(`${suite.base}/threads/${t.id}`);
          await p.getByTestId("conn-state").filter({ hasText: /断开|重连/ }).waitFor();
          // Nothing heard while the roles change all the time: each send
          // goes, and the page says its preview may be behind.
          const sent = [];
          for (let i = 1; i <= 4; i++) {
            const text = `@scribe 第 ${i} 条`;
            await composer(p).fill(text);
            await where(p).filter({ hasText: /^将发给 抄写员。$/ }).waitFor();
            await sendButton(p).click();
            await until(`send ${i} did not go`, async () => (await composer(p).inputValue()) === "" || (await composerError(p).count()) > 0);
            assert.equal(await composerError(p).count(), 0, `send ${i} was held: ${await composerError(p).allInnerTexts()}`);
            sent.push(text);
          }
          await composer(p).fill("@scribe 再写一条");
          await p.getByTestId("composer-behind").waitFor();
          editing = false;
          await churn;
          // Those that waited for the scribe's runs join the thread in turn.
          await until("the sent messages are not all stored", async () => (await userMessages(t.id)).length === sent.length);
          assert.deepEqual(await userMessages(t.id), sent);

          // The scribe leaves the team unheard: the send is held once, the
          // preview then says where it goes, and the next press sends.
          const text = "@scribe 还在吗";
          await composer(p).fill(text);
          await where(p).filter({ hasText: /^将发给 抄写员。$/ }).waitFor();
          await ok("PUT", `/workflows/${t0.id}`, { agentIds: [dev] });
          await sendButton(p).click();
          await composerError(p).filter({ hasText: "去向变了，没有发送" }).waitFor();
          await where(p).filter({ hasText: "抄写员 不在本任务的团队中" }).waitFor();
          assert.deepEqual(await userMessages(t.id), sent, "the held message went");
          await suite.shot("held");
          await sendButton(p).click();
          await until("the second press did not send", async () => (await userMessages(t.id)).length === sent.length + 1);
          assert.equal(await composerError(p).count(), 0);
        } finally {
          editing = false;
          await churn;
          await p.close();
        }
      },
    ],
    [
      "two-quick-changes-of-the-thread-s-team-with-a-slow-answer-end-on-the-later",
      async () => {
        const dev = await roleId("Developer");
        const first = await role("先来者", "@first");
        const second = await role("后来者", "@second");
        const tFirst = await team("先来的团队", [dev, first.id]);
        const tSecond = await team("后来的团队", [dev, second.id]);
        const t = await threadOf("换两次团队", (await team("原来的团队", [dev])).id);
        const p = await suite.context.newPage();
        // Counts the changes the page has heard, before it handles each.
        await p.addInitScript(() => {
          const Socket = window.WebSocket;
          window.routingHeard = 0;
          window.WebSocket = class extends Socket {
            constructor(...args) {
              super(...args);
              this.addEventListener("message", (e) => String(e.data).includes('"routing_changed"') && window.routingHeard++);
            }
          };
        });
        const frames = () => p.evaluate(() => window.routingHeard);
        try {
          await p.goto(`${suite.base}/threads/${t.id}`);
          await connected(p);
          const head = p.getByTestId("thread-team");
          await head.filter({ hasText: "原来的团队（任务的团队）" }).waitFor();
          await composer(p).fill("@second 你好");
          await where(p).filter({ hasText: "后来者 不在本任务的团队中" }).waitFor();
          await p.waitForLoadState("networkidle");

          // The first change's read of the thread is answered last.
          let slow = null;
          let release = null;
          const held = new Promise((r) => (release = r));
          await p.route(new RegExp(`/api/v1/threads/${t.id}$`), async (route) => {
            if (slow !== null || route.request().method() !== "GET") return route.fallback();
            slow = answerNow(route);
            const answer = await slow;
            await held;
            await route.fulfill({ response: answer });
          });
          const before = await frames();
          await ok("PUT", `/threads/${t.id}`, { workflowTemplateId: tFirst.id });
          await until("the page did not read the thread on the first change", async () => slow !== null);
          await slow;
          await ok("PUT", `/threads/${t.id}`, { workflowTemplateId: tSecond.id });
          await until("the second change was not heard", async () => (await frames()) >= before + 2);
          release();
          await head.filter({ hasText: "后来的团队（任务的团队）" }).waitFor();
          await p.waitForLoadState("networkidle");
          assert.equal(await head.innerText(), "团队：后来的团队（任务的团队）");
          await where(p).filter({ hasText: /^将发给 后来者。$/ }).waitFor();
          const replies = await p.getByTestId("agent-message").count();
          await sendButton(p).click();
          await p.getByTestId("agent-message").nth(replies).filter({ hasText: "Noted." }).waitFor();
          assert.match(await p.getByTestId("agent-message").nth(replies).locator(".who").innerText(), /^后来者/);
        } finally {
          await p.close();
        }
      },
    ],
    [
      "a-failed-read-of-the-roles-comes-back-without-a-reload",
      async () => {
        const t = await newThread("读失败之后");
        const other = (await ok("GET", "/agents")).find((a) => a.name === "旁观者") ?? (await role("旁观者", "@onlooker"));
        const p = await suite.context.newPage();
        let failing = true;
        await p.route("**/api/v1/agents/addressing", (route) =>
          failing ? route.fulfill({ status: 503, contentType: "application/json", body: JSON.stringify({ error: "busy" }) }) : route.fallback(),
        );
        const refused = () => p.waitForResponse((r) => new URL(r.url()).pathname === "/api/v1/agents/addressing" && r.status() === 503);
        try {
          // The first read fails; nothing changes after.
          const first = refused();
          await p.goto(`${suite.base}/threads/${t.id}`);
          await first;
          failing = false;
          await connected(p);
          await composer(p).fill("@dev 你好");
          await where(p).filter({ hasText: /^将发给 Developer/ }).waitFor();

          // A read on a change fails while text is typed: the page says it
          // cannot tell, and tells again once a read lands.
          failing = true;
          const again = refused();
          await editUnrelated(other.id);
          await again;
          await p.getByTestId("composer-unread").waitFor();
          failing = false;
          await where(p).filter({ hasText: /^将发给 Developer/ }).waitFor();
          assert.equal(await p.getByTestId("composer-unread").count(), 0);
        } finally {
          await p.close();
        }
      },
    ],
    [
      "the-composer-s-error-line-is-in-the-window-when-zoomed-or-sideways",
      async () => {
        const t = await newThread("错误在窗口里");
        const sizes = [
          ["zoom-200", { width: 640, height: 450 }],
          ["phone-sideways", { width: 844, height: 390 }],
        ];
        const refusals = [
          [429, "请求太多，请稍后再试"],
          [404, "thread not found"],
        ];
        for (const [name, viewport] of sizes) {
          for (const [status, error] of refusals) {
            const p = await suite.context.newPage();
            try {
              await p.setViewportSize(viewport);
              await p.route(`**/api/v1/messages/thread/${t.id}`, (route) =>
                route.request().method() === "POST" ? route.fulfill({ status, contentType: "application/json", body: JSON.stringify({ error }) }) : route.fallback(),
              );
              await p.goto(`${suite.base}/threads/${t.id}`);
              await connected(p);
              await composer(p).click();
              await p.keyboard.type("第一行");
              for (let i = 0; i < 6; i++) await p.keyboard.press("Shift+Enter");
              await p.keyboard.type("看看");
              await where(p).waitFor();
              await sendButton(p).click();
              // A 404 says the thread is gone; anything else, the server's words.
              const line = status === 404 ? p.getByTestId("kept-text") : composerError(p).filter({ hasText: error });
              await line.waitFor();
              const box = await line.boundingBox();
              assert.ok(box && box.y >= 0 && box.y < viewport.height, `${name} ${status}: the error line at ${JSON.stringify(box)} is out of the window`);
            } finally {
              await p.close();
            }
          }
        }
      },
    ],
  ];
}
