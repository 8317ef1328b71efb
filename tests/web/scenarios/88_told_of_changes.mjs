// The page is told what changes elsewhere. With text typed and the person
// not typing, a team changed by another person moves the preview of where
// the message goes; a change of the thread's own team moves the header and
// the preview alike; and typing reads nothing again (the bytes and requests
// read over seconds of typing are counted in the browser and printed).
import assert from "node:assert/strict";
import { suiteApi } from "../../helpers/suite_api.mjs";

export default function toldOfChanges(suite) {
  const connected = (p) => p.getByTestId("conn-state").filter({ hasText: "已连接" }).waitFor();
  const { ok, newThread } = suiteApi(suite);
  const composer = (p) => p.getByPlaceholder(/发送消息/);
  const where = (p) => p.getByTestId("composer-where");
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
  const open = async (threadId) => {
    const p = await suite.context.newPage();
    await p.goto(`${suite.base}/threads/${threadId}`);
    await connected(p);
    return p;
  };

  return [
    [
      "a-team-changed-elsewhere-moves-the-preview-of-typed-text",
      async () => {
        const dev = await roleId("Developer");
        const writer = await role("写手", "@writer");
        const t0 = await team("写手后来加入", [dev]);
        const thread = await threadOf("写手后来加入", t0.id);
        const p = await open(thread.id);
        try {
          await composer(p).fill("@writer 写一段");
          await where(p).filter({ hasText: "写手 不在本任务的团队中" }).waitFor();
          // Another person adds writer to the team; the person here types
          // nothing more.
          await ok("PUT", `/workflows/${t0.id}`, { agentIds: [dev, writer.id] });
          await where(p).filter({ hasText: /^将发给 写手。$/ }).waitFor();
          // And back out of it.
          await ok("PUT", `/workflows/${t0.id}`, { agentIds: [dev] });
          await where(p).filter({ hasText: "写手 不在本任务的团队中" }).waitFor();
          await suite.shot("moved");
        } finally {
          await p.close();
        }
      },
    ],
    [
      "the-thread-s-own-team-changed-elsewhere-moves-header-and-preview",
      async () => {
        const dev = await roleId("Developer");
        const editor = await role("编辑", "@editor");
        const first = await team("只有开发", [dev]);
        const second = await team("开发和编辑", [dev, editor.id]);
        const thread = await threadOf("换了团队的任务", first.id);
        const p = await open(thread.id);
        try {
          const head = p.getByTestId("thread-team");
          await head.filter({ hasText: "只有开发（任务的团队）" }).waitFor();
          await composer(p).fill("@editor 看看");
          await where(p).filter({ hasText: "编辑 不在本任务的团队中" }).waitFor();
          await ok("PUT", `/threads/${thread.id}`, { workflowTemplateId: second.id });
          await head.filter({ hasText: "开发和编辑（任务的团队）" }).waitFor();
          await where(p).filter({ hasText: /^将发给 编辑。$/ }).waitFor();
        } finally {
          await p.close();
        }
      },
    ],
    [
      "typing-reads-no-team-or-role-again",
      async () => {
        const p = await open(suite.threadId);
        try {
          await p.waitForLoadState("networkidle");
          await composer(p).fill("@");
          await where(p).waitFor();
          // What the page fetches while the person types for some seconds:
          // every request, with the bytes that came over the wire.
          const cdp = await suite.context.newCDPSession(p);
          await cdp.send("Network.enable");
          const urls = new Map();
          let bytes = 0;
          cdp.on("Network.requestWillBeSent", (e) => urls.set(e.requestId, e.request.url));
          cdp.on("Network.loadingFinished", (e) => (bytes += e.encodedDataLength));
          try {
            await composer(p).pressSequentially("dev 这一句打得很慢，一个字一个字地打，打上好几秒钟", { delay: 120 });
          } finally {
            await cdp.detach().catch(() => {});
          }
          const read = [...urls.values()].filter((u) => u.includes("/api/v1/"));
          console.log(`    typing: ${read.length} requests, ${bytes} bytes read`);
          // The badge's poll of 待办 may fall within the typing: only the
          // reads of what decides where a message goes count.
          const routing = read.filter((u) => /\/api\/v1\/(workflows|agents|projects)\b/.test(u));
          assert.deepEqual(routing, [], "typing read again what decides where a message goes");
          await where(p).waitFor();
        } finally {
          await p.close();
        }
      },
    ],
  ];
}
