// A message posted while an agent runs waits for its turn, and the page
// says so: every tab lists it (behind the run going now) until its turn
// comes or someone takes it back; a cancel says which waiting message runs
// next; a thread's delete says its waiting messages will not be sent. axe
// finds no serious fault beside a waiting list.
//
// A server that runs such a message at once (no waiting list) is said so
// and these steps are skipped.
import assert from "node:assert/strict";
import { suiteApi } from "../../helpers/suite_api.mjs";

export default function waitingMessages(suite) {
  const page = () => suite.page;
  const connected = (p = page()) => p.getByTestId("conn-state").filter({ hasText: "已连接" }).waitFor();
  const { api, ok, until, newThread, nextDialog, axeFindings } = suiteApi(suite);
  const serverWaits = async () => {
    const t = await newThread("等待探测");
    const listed = (await api("GET", `/messages/thread/${t.id}/waiting`)).status === 200;
    await ok("DELETE", `/threads/${t.id}`);
    if (!listed) console.log("    skipped: this server keeps no waiting messages");
    return listed;
  };
  // `p` opens a new thread whose agent hangs until cancelled; the thread
  // and the run's box.
  const busyThread = async (p, name) => {
    const t = await newThread(name);
    await p.goto(`${suite.base}/threads/${t.id}`);
    await connected(p);
    await p.getByPlaceholder(/发送消息/).fill("[[hang]] 占着");
    await p.getByRole("button", { name: "发送" }).click();
    const run = p.locator('[data-testid="run"][data-status="running"]').filter({ hasText: "Working on it" });
    await run.waitFor();
    return { thread: t, run };
  };
  const type = async (p, text) => {
    await p.getByPlaceholder(/发送消息/).fill(text);
    await p.getByRole("button", { name: "发送" }).click();
  };
  const stopRuns = async (threadId) => {
    for (const inv of await ok("GET", `/threads/${threadId}/invocations`)) {
      if (inv.status === "running" || inv.status === "pending") await api("POST", `/invocations/${inv.id}/cancel`);
    }
  };

  return [
    [
      "waiting-message-in-every-tab-and-taken-back",
      async () => {
        if (!(await serverWaits())) return;
        const a = page();
        const b = await suite.context.newPage();
        try {
          const { thread } = await busyThread(a, "排队的消息");
          await b.goto(`${suite.base}/threads/${thread.id}`);
          await connected(b);
          await type(a, "等它做完再说");
          for (const p of [a, b]) {
            const list = p.getByTestId("waiting-messages");
            await list.getByTestId("waiting-message").filter({ hasText: "等它做完再说" }).waitFor();
            assert.match(await list.innerText(), /等 Developer 的运行结束后/);
          }
          assert.equal(await a.getByTestId("user-message").filter({ hasText: "等它做完再说" }).count(), 0, "a waiting message shows as sent");
          const found = [];
          for (const [name, viewport] of [["desktop", { width: 1280, height: 900 }], ["phone", { width: 390, height: 844 }]]) {
            await b.setViewportSize(viewport);
            found.push(...(await axeFindings(b, name)));
          }
          assert.deepEqual(found, [], `axe found:\n${found.join("\n")}`);
          await b.getByTestId("waiting-message").filter({ hasText: "等它做完再说" }).getByRole("button", { name: "撤回" }).click();
          for (const p of [a, b]) await p.getByTestId("waiting-messages").waitFor({ state: "detached" });
          assert.deepEqual((await ok("GET", `/messages/thread/${thread.id}/waiting`)).messages, []);
          await stopRuns(thread.id);
          await a.locator('[data-testid="run"][data-status="cancelled"]').waitFor();
          await a.waitForLoadState("networkidle");
          assert.equal(await a.getByTestId("user-message").filter({ hasText: "等它做完再说" }).count(), 0, "the message taken back was sent");
        } finally {
          await b.close();
        }
      },
    ],
    [
      "cancel-says-what-runs-next",
      async () => {
        if (!(await serverWaits())) return;
        const p = page();
        const { run } = await busyThread(p, "取消后接着做");
        await type(p, "接着做这个");
        await p.getByTestId("waiting-message").filter({ hasText: "接着做这个" }).waitFor();
        await run.getByRole("button", { name: "取消" }).click();
        await p.getByTestId("page-told").filter({ hasText: "已取消。接下来运行等待中的消息：“接着做这个”" }).waitFor();
        // Its turn has come: it is in the conversation, no longer waiting.
        await p.getByTestId("user-message").filter({ hasText: "接着做这个" }).waitFor();
        await p.getByTestId("waiting-messages").waitFor({ state: "detached" });
      },
    ],
    [
      "a-take-back-that-loses-to-the-turn-says-the-message-started",
      async () => {
        if (!(await serverWaits())) return;
        const p = page();
        const { thread } = await busyThread(p, "撤回晚了一步");
        await type(p, "最后一条等待的消息");
        const entry = p.getByTestId("waiting-message").filter({ hasText: "最后一条等待的消息" });
        await entry.waitFor();
        // The take-back reaches the server only once the message's turn has
        // come and this page has heard so (the list is gone).
        let turned = null;
        await p.route(`**/messages/thread/${thread.id}/waiting/*`, async (route) => {
          if (route.request().method() !== "DELETE") return route.continue();
          turned = (async () => {
            await stopRuns(thread.id);
            await p.getByTestId("waiting-messages").waitFor({ state: "detached" });
          })();
          await turned.catch(() => {});
          await route.continue();
        });
        try {
          await entry.getByRole("button", { name: "撤回" }).click();
          await p.getByTestId("page-told").filter({ hasText: "没有撤回：“最后一条等待的消息”已经开始运行。" }).waitFor();
          await turned;
        } finally {
          await p.unroute(`**/messages/thread/${thread.id}/waiting/*`);
        }
        await p.locator('[data-testid="run"][data-status="cancelled"]').first().waitFor();
        await p.getByTestId("user-message").filter({ hasText: "最后一条等待的消息" }).waitFor();
        await stopRuns(thread.id);
      },
    ],
    [
      "a-list-read-before-the-post-does-not-hide-it",
      async () => {
        if (!(await serverWaits())) return;
        const p = page();
        const t = await newThread("先读的列表");
        await p.goto(`${suite.base}/threads/${t.id}`);
        await connected(p);
        // From here on the page's reads of the thread and of its waiting
        // list get what the server said when asked, but only once the
        // typed message shows as waiting; the thread's name then says the
        // held read has landed.
        let release;
        const released = new Promise((r) => (release = r));
        let listRead;
        const readBeforeThePost = new Promise((r) => (listRead = r));
        const hold = (read) => async (route) => {
          if (route.request().method() !== "GET") return route.continue();
          const said = await read();
          if (Array.isArray(said.messages)) listRead(said.messages.length);
          await released;
          await route.fulfill({ json: said }).catch(() => {});
        };
        const threadPath = `**/api/v1/threads/${t.id}`;
        const listPath = `**/api/v1/messages/thread/${t.id}/waiting`;
        await p.route(threadPath, hold(async () => ({ ...(await ok("GET", `/threads/${t.id}`)), name: "先读的列表（读过）" })));
        await p.route(listPath, hold(() => ok("GET", `/messages/thread/${t.id}/waiting`)));
        try {
          await type(p, "[[hang]] 占着");
          // The run's start makes the page read the thread again.
          assert.equal(await readBeforeThePost, 0);
          await until("the run is going", async () =>
            (await ok("GET", `/threads/${t.id}/invocations`)).some((i) => i.status === "running"),
          );
          await type(p, "列表读得早");
          const entry = p.getByTestId("waiting-message").filter({ hasText: "列表读得早" });
          await entry.waitFor();
          release();
          await p.getByRole("heading", { name: "先读的列表（读过）" }).waitFor();
          assert.equal(await entry.count(), 1, "a list read before the post hid the message");
        } finally {
          release();
          await p.unroute(threadPath);
          await p.unroute(listPath);
        }
        await stopRuns(t.id);
      },
    ],
    [
      "thread-delete-says-waiting-messages-go",
      async () => {
        if (!(await serverWaits())) return;
        const p = page();
        const { thread } = await busyThread(p, "带着等待消息删除");
        await type(p, "这条不会发出");
        await p.getByTestId("waiting-message").filter({ hasText: "这条不会发出" }).waitFor();
        await p.goto(`${suite.base}/projects/${thread.projectId}`);
        const item = p.getByTestId("thread-list").getByRole("listitem").filter({ hasText: "带着等待消息删除" });
        const asked = nextDialog();
        await item.getByRole("button", { name: "删除" }).click();
        assert.match(await asked, /1 条等待发送的消息将不再发送/);
        await item.waitFor({ state: "detached" });
      },
    ],
  ];
}
