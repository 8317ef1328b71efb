// The server's English in a failure box reads in the page's words, with
// the server's text under 原文: a base agent's failed connection test, and
// a run whose OpenCode CLI never answered its handshake, whose class the
// box names.
import assert from "node:assert/strict";
import { suiteApi } from "../../helpers/suite_api.mjs";

export default function failureWords(suite) {
  const page = () => suite.page;
  const connected = (p = page()) => p.getByTestId("conn-state").filter({ hasText: "已连接" }).waitFor();
  const { ok, newThread } = suiteApi(suite);

  return [
    [
      "a-failed-connection-test-reads-in-the-pages-words",
      async () => {
        const p = page();
        const base = await ok("POST", "/base-agents", { name: "总是失败的 Claude", type: "claude_code", cliPath: "/bin/false" });
        await p.goto(`${suite.base}/base-agents`);
        const row = p.getByRole("row").filter({ hasText: "总是失败的 Claude" });
        await row.getByRole("button", { name: "连接测试" }).click();
        const result = row.getByTestId("base-agent-result").filter({ hasText: /^连接失败：/ });
        await result.waitFor();
        const [words, ...rest] = (await result.innerText()).split("\n");
        assert.equal(words, "连接失败：Claude CLI 测试失败：退出码 1，它没有任何输出");
        assert.match(rest.join("\n"), /^原文：claude CLI test failed: exit status 1, output: *$/);
        await suite.shot("connection-test");
        await ok("DELETE", `/base-agents/${base.id}`);
      },
    ],
    [
      "a-run-whose-opencode-never-answers-reads-in-the-pages-words",
      async () => {
        const p = page();
        const base = await ok("POST", "/base-agents", { name: "不应答的 OpenCode", type: "open_code", cliPath: "/bin/true" });
        const role = await ok("POST", "/agents", {
          name: "不应答者",
          role: "mute-opencode",
          description: "",
          systemPrompt: "你不会应答。",
          baseAgentId: base.id,
          mentionPatterns: ["@不应答者"],
        });
        const team = await ok("POST", "/workflows", { name: "不应答团队", description: "", agentIds: [role.id] });
        const t = await newThread("OpenCode 不应答");
        await ok("PUT", `/threads/${t.id}`, { workflowTemplateId: team.id });
        await p.goto(`${suite.base}/threads/${t.id}`);
        await connected(p);
        await p.getByPlaceholder(/发送消息/).fill("你好");
        await p.getByRole("button", { name: "发送" }).click();
        const note = p.getByTestId("run-note").filter({ hasText: "错误类型：CLI 没有按 OpenCode（ACP）协议应答" });
        await note.waitFor();
        const text = await note.innerText();
        assert.match(text, /错误详情：OpenCode 的握手（initialize）没有完成：\/bin\/true 没有按 OpenCode（ACP）协议应答就结束了/);
        assert.match(text, /原文：adapter execution failed: ACP: initialize handshake failed: \/bin\/true ended without answering as OpenCode \(ACP\)/);
        assert.doesNotMatch(text.split("原文：")[0], /ended without answering/);
        await suite.shot("no-handshake");
      },
    ],
  ];
}
