// A run whose ending the store refuses while the server is up reads as
// ended with its result waiting, with nothing to cancel, from the moment
// the server says so: on the tab that watched it and on one opened after.
// A cancel sent all the same is refused and records nothing, and a tab
// that missed the server's word and still offered 取消 says so in its own
// words and shows the run as ended; once the store takes the ending, every
// tab shows the reply.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { suiteApi } from "../../helpers/suite_api.mjs";

export default function endingWaitsLive(suite) {
  const connected = (p) => p.getByTestId("conn-state").filter({ hasText: "已连接" }).waitFor();
  const { api, ok, newThread } = suiteApi(suite);
  const sql = (text) => {
    const r = spawnSync("sqlite3", [suite.db, text], { encoding: "utf8", timeout: 20_000 });
    assert.equal(r.status, 0, r.stderr);
  };

  return [
    [
      "a-run-whose-ending-the-store-refuses-reads-ended-on-every-tab",
      async () => {
        const t = await newThread("结果还没保存");
        const watching = await suite.context.newPage();
        // A tab whose socket loses the word that the ending waits.
        const deaf = await suite.context.newPage();
        await deaf.routeWebSocket(/\/api\/v1\/ws/, (ws) => {
          const server = ws.connectToServer();
          server.onMessage((m) => !String(m).includes('"ending_waits"') && ws.send(m));
        });
        let fresh = null;
        let refusing = false;
        try {
          for (const p of [watching, deaf]) {
            await p.goto(`${suite.base}/threads/${t.id}`);
            await connected(p);
          }
          sql(`CREATE TRIGGER refuse_late_reply BEFORE INSERT ON messages WHEN NEW.role = 'agent' AND NEW.thread_id = '${t.id}'
               BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END`);
          refusing = true;
          await watching.getByPlaceholder(/发送消息/).fill("请回答");
          await watching.getByRole("button", { name: "发送" }).click();
          const runOn = (p) => p.locator('[data-testid="run"][data-ending-waits="true"]');
          await runOn(watching).getByTestId("run-status").filter({ hasText: "已结束，结果待保存" }).waitFor();
          const id = await runOn(watching).getAttribute("data-invocation-id");
          assert.ok(id);

          fresh = await suite.context.newPage();
          await fresh.goto(`${suite.base}/threads/${t.id}`);
          await connected(fresh);
          await runOn(fresh).getByTestId("run-status").filter({ hasText: "已结束，结果待保存" }).waitFor();
          await fresh.waitForLoadState("networkidle");
          for (const [name, p] of [["watching", watching], ["fresh", fresh]]) {
            const run = p.locator(`[data-testid="run"][data-invocation-id="${id}"]`);
            assert.equal(await run.count(), 1, `${name}: the run's boxes`);
            assert.equal(await run.getByRole("button", { name: "取消" }).count(), 0, `${name}: a cancel is offered`);
            assert.equal(await run.getByTestId("run-status").innerText(), "已结束，结果待保存", name);
          }
          await suite.shot("both-tabs");

          // A cancel all the same stops nothing and is not recorded.
          const cancel = await api("POST", `/invocations/${id}/cancel`);
          assert.equal(cancel.status, 409, JSON.stringify(cancel.body));
          const after = await ok("GET", `/invocations/${id}`);
          assert.equal(after.status, "running", JSON.stringify(after));
          assert.equal(after.endingWaits, true, JSON.stringify(after));

          const missed = deaf.locator(`[data-testid="run"][data-invocation-id="${id}"]`);
          await missed.getByRole("button", { name: "取消" }).click();
          await missed.getByText("这次运行已经结束，结果待保存，没有可以取消的。").waitFor();
          await missed.getByTestId("run-status").filter({ hasText: "已结束，结果待保存" }).waitFor();
          assert.equal(await missed.getByRole("button", { name: "取消" }).count(), 0, "the tab that missed the word: a cancel is still offered");
          assert.equal((await ok("GET", `/invocations/${id}`)).status, "running");

          sql("DROP TRIGGER refuse_late_reply");
          refusing = false;
          for (const p of [watching, fresh, deaf]) {
            await p.getByTestId("agent-message").filter({ hasText: "Noted." }).waitFor();
            await p.locator(`[data-testid="run"][data-invocation-id="${id}"]`).waitFor({ state: "detached" });
          }
          assert.equal((await ok("GET", `/invocations/${id}`)).status, "completed");
        } finally {
          if (refusing) sql("DROP TRIGGER IF EXISTS refuse_late_reply");
          await watching.close();
          await deaf.close();
          await fresh?.close();
        }
      },
    ],
  ];
}
