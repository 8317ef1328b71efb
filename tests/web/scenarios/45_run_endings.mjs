// Runs that end without a reply keep what they streamed: a cancelled run
// after a reload, a run cut off by a server restart (signed with its role's
// name, not its key) before and after a reload.
import assert from "node:assert/strict";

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
  ];
}
