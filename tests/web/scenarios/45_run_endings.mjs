// Runs that end without a reply keep what they streamed: a cancelled run
// after a reload, a run cut off by a server restart (signed with its role's
// name, not its key) before and after a reload. A cut-off run whose ending
// the store refuses at the next start reads as ended with its result
// waiting, never as running, until the store takes it.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";

export default function runEndings(suite) {
  const page = () => suite.page;
  const connected = () => page().getByTestId("conn-state").filter({ hasText: "已连接" }).waitFor();
  const runOf = (id) => page().locator(`[data-testid="run"][data-invocation-id="${id}"]`);
  const startHang = async (text) => {
    const p = page();
    await p.goto(`${suite.base}/threads/${suite.threadId}`);
    await connected();
    await suite.send(text);
    const run = p.locator('[data-testid="run"][data-status="running"]').filter({ hasText: "Working on it" });
    await run.waitFor();
    return run.getAttribute("data-invocation-id");
  };

  return [
    [
      "cancelled-run-keeps-its-text",
      async () => {
        const p = page();
        const id = await startHang("[[hang]] 取消后重新载入");
        await runOf(id).getByRole("button", { name: "取消" }).click();
        await runOf(id).getByTestId("run-status").filter({ hasText: "已取消" }).waitFor();
        if (process.env.PROBE) return;
        await p.reload();
        await connected();
        await runOf(id).getByTestId("run-status").filter({ hasText: "已取消" }).waitFor();
        await runOf(id).getByText("Working on it").waitFor();
      },
    ],
    [
      "interrupted-run-keeps-its-text-and-name",
      async () => {
        const p = page();
        const id = await startHang("[[hang]] 服务器重启之后");
        await suite.stopServer();
        await suite.startServer();
        await connected();
        await runOf(id).getByTestId("run-status").filter({ hasText: "已中断" }).waitFor();
        const who = async () => (await runOf(id).locator(".who").innerText()).trim();
        assert.match(await who(), /^Developer/);
        if (process.env.PROBE) return;
        await p.reload();
        await connected();
        await runOf(id).getByTestId("run-status").filter({ hasText: "已中断" }).waitFor();
        await runOf(id).getByTestId("run-note").waitFor();
        // What it streamed stands in the run's own box, beside its note.
        await runOf(id).getByText("Working on it").waitFor();
        assert.match(await who(), /^Developer/);
      },
    ],
    [
      "cut-off-run-whose-ending-waits-says-so",
      async () => {
        const p = page();
        const sql = (text) => {
          const r = spawnSync("sqlite3", [suite.db, text], { encoding: "utf8", timeout: 20_000 });
          assert.equal(r.status, 0, r.stderr);
        };
        const id = await startHang("[[hang]] 结果等待保存");
        await suite.stopServer();
        sql(`CREATE TRIGGER refuse_repair BEFORE UPDATE ON agent_invocations WHEN NEW.id = '${id}'
             BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END`);
        await suite.startServer();
        // The repair has found the run before the page is read again.
        for (let i = 0; ; i++) {
          const r = await (await fetch(`${suite.base}/api/v1/invocations/${id}`)).json();
          if (r.endingWaits === true) break;
          assert.ok(i < 200, JSON.stringify(r));
          await new Promise((done) => setTimeout(done, 100));
        }
        await p.reload();
        await connected();
        await runOf(id).getByTestId("run-status").filter({ hasText: "已结束，结果待保存" }).waitFor();
        await runOf(id).getByTestId("run-note").filter({ hasText: "还没能保存" }).waitFor();
        assert.equal(await runOf(id).getByRole("button", { name: "取消" }).count(), 0);
        sql("DROP TRIGGER refuse_repair");
        // Heard from the server, not read again by hand.
        await runOf(id).getByTestId("run-status").filter({ hasText: "已中断" }).waitFor();
      },
    ],
  ];
}
