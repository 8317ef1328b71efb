// Long waiting messages stay light: a thread with three messages of 2 MiB
// waiting opens reading their heads only, each whole text comes when asked
// for, and a delete's confirmation counts them without reading them; the
// bytes read and the time to the first paint are printed. What a person
// typed is never dropped: a tab left on a thread deleted elsewhere keeps
// the text readable and copyable, and axe finds no serious fault there.
import crypto from "node:crypto";
import fs from "node:fs";
import path from "node:path";
import assert from "node:assert/strict";
import { suiteApi } from "../../helpers/suite_api.mjs";

const MIB = 1 << 20;

export default function lightAndKept(suite) {
  const connected = (p) => p.getByTestId("conn-state").filter({ hasText: "已连接" }).waitFor();
  const { ok, until, axeFindings } = suiteApi(suite);

  // A new project of the default team, and a thread of it whose agent hangs
  // until cancelled.
  const busyThread = async (name) => {
    const project = await ok("POST", "/projects", { name, localPath: fs.mkdtempSync(path.join(suite.root, "p90-")) });
    const t = await ok("POST", `/threads/project/${project.id}`, { name });
    await ok("POST", `/messages/thread/${t.id}`, { content: "[[hang]] 占着" });
    await until("the hanging run", async () => (await ok("GET", `/threads/${t.id}/invocations`)).some((i) => i.status === "running"));
    return { project, thread: t };
  };

  // Bytes a page reads while `act` runs: HTTP answers as they came over the
  // wire, and WebSocket frames.
  const bytesRead = async (p, act) => {
    const cdp = await suite.context.newCDPSession(p);
    await cdp.send("Network.enable");
    let bytes = 0;
    cdp.on("Network.loadingFinished", (e) => (bytes += e.encodedDataLength));
    cdp.on("Network.webSocketFrameReceived", (e) => (bytes += e.response.payloadData.length));
    try {
      const value = await act();
      return { bytes, value };
    } finally {
      await cdp.detach().catch(() => {});
    }
  };
  const mb = (n) => (n < 1e6 ? `${(n / 1e3).toFixed(1)} kB` : `${(n / 1e6).toFixed(2)} MB`);

  return [
    [
      "three-long-waiting-messages-stay-light",
      async () => {
        const { project, thread } = await busyThread("长等待消息");
        // Text that does not compress: what a person pastes is rarely one
        // letter repeated.
        const texts = ["第一条", "第二条", "第三条"].map((head) => `${head} ${crypto.randomBytes(2 * MIB).toString("base64").slice(0, 2 * MIB - 16)}`);
        for (const content of texts) {
          const posted = await ok("POST", `/messages/thread/${thread.id}`, { content });
          assert.ok(posted.waiting, "the message did not wait");
        }

        const p = await suite.context.newPage();
        try {
          const opened = await bytesRead(p, async () => {
            await p.goto(`${suite.base}/threads/${thread.id}`);
            await p.locator('[data-testid="waiting-messages"] [data-testid="waiting-message"]').nth(2).waitFor({ timeout: 60_000 });
            await p.locator('[data-testid="run"][data-status="running"]').waitFor();
            const painted = await p.evaluate(() => performance.now());
            await connected(p);
            await p.waitForLoadState("networkidle");
            return painted;
          });
          const drawn = await p.getByTestId("waiting-message").evaluateAll((els) => els.map((e) => e.textContent.length));

          // The confirmations of the thread's and the project's delete,
          // both declined.
          await p.goto(`${suite.base}/projects/${project.id}`);
          await p.waitForLoadState("networkidle");
          const item = p.getByTestId("thread-list").getByRole("listitem").filter({ hasText: "长等待消息" });
          const declined = async (button) =>
            bytesRead(p, async () => {
              const asked = new Promise((resolve) =>
                p.once("dialog", (d) => {
                  resolve(d.message());
                  void d.dismiss();
                }),
              );
              await button.click();
              return asked;
            });
          const threadDelete = await declined(item.getByRole("button", { name: "删除" }));
          const projectDelete = await declined(p.getByRole("button", { name: "删除项目" }));
          console.log(
            `    figures: opening the thread read ${mb(opened.bytes)}, first paint of the conversation at ${Math.round(opened.value)} ms; ` +
              `the thread's delete confirmation read ${mb(threadDelete.bytes)}, the project's ${mb(projectDelete.bytes)}`,
          );

          assert.ok(drawn.every((n) => n < 2000), `the waiting list draws whole texts: ${drawn.join(", ")} characters`);
          assert.ok(opened.bytes < 2 * MIB, `opening the thread read ${opened.bytes} bytes: a whole waiting text`);
          for (const [what, r] of [["thread", threadDelete], ["project", projectDelete]]) {
            assert.match(r.value, /3 条等待发送的消息将不再发送/, `the ${what}'s delete confirmation`);
            assert.ok(r.bytes < 2 * MIB, `the ${what}'s delete confirmation read ${r.bytes} bytes: a whole waiting text`);
          }

          // The whole text, on demand.
          await p.goto(`${suite.base}/threads/${thread.id}`);
          const first = p.getByTestId("waiting-message").filter({ hasText: "第一条" });
          await first.getByRole("button", { name: "展开全文" }).click();
          const whole = first.getByTestId("waiting-whole");
          await whole.waitFor({ timeout: 60_000 });
          assert.equal(await whole.evaluate((e) => e.textContent), texts[0], "the whole text");
          await first.getByRole("button", { name: "收起" }).click();
          await whole.waitFor({ state: "detached" });
          await ok("DELETE", `/projects/${project.id}`);
        } finally {
          await p.close();
        }
      },
    ],
    [
      "a-tab-on-a-thread-deleted-elsewhere-keeps-what-was-typed",
      async () => {
        const { thread } = await busyThread("别处删除时在写");
        const p = await suite.context.newPage();
        try {
          await suite.context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: suite.base });
          await p.goto(`${suite.base}/threads/${thread.id}`);
          await connected(p);
          await p.locator('[data-testid="run"][data-status="running"]').waitFor();
          const typed = "还没发出去的话\n第二行";
          await p.getByPlaceholder(/发送消息/).fill(typed);
          // Another tab deletes the thread: its run ends, and this tab reads
          // the thread again.
          await ok("DELETE", `/threads/${thread.id}`);
          await p.getByTestId("not-found").waitFor();
          const kept = p.getByRole("textbox", { name: "未发送的内容" });
          assert.equal(await kept.inputValue(), typed, "the typed text");
          assert.equal(await kept.getAttribute("readonly"), "", "the kept text can still be sent");
          assert.equal(await p.getByRole("button", { name: "发送" }).count(), 0, "a send button for a thread that is gone");
          await p.getByRole("button", { name: "复制" }).click();
          await p.getByText("已复制").waitFor();
          assert.equal(await p.evaluate(() => navigator.clipboard.readText()), typed, "the copied text");
          const found = await axeFindings(p, "the kept text");
          assert.deepEqual(found, [], `axe found:\n${found.join("\n")}`);
        } finally {
          await suite.context.clearPermissions();
          await p.close();
        }
      },
    ],
  ];
}
