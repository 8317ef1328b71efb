// What a person reads is what the server holds: a question answered from the
// message box long after it was asked leaves no task waiting on 待办, in the
// badge or in the title; a fresh install whose agent CLI is missing says so
// and where to mend it, before and after the first run fails on it; a
// project folder must be named from the root; the base agents speak of
// their types by name and say a connection works once; the dashboard counts
// every task under way; catalogue rows say their state in words.
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import assert from "node:assert/strict";
import { killServer } from "../../helpers/server_harness.mjs";

export default function toldTrue(suite) {
  const page = () => suite.page;
  const api = async (method, p, body, base = suite.base) => {
    const r = await fetch(`${base}/api/v1${p}`, {
      method,
      headers: body ? { "Content-Type": "application/json", "X-User-ID": "suite" } : {},
      body: body ? JSON.stringify(body) : undefined,
    });
    const text = await r.text();
    return { status: r.status, body: text ? JSON.parse(text) : null };
  };
  const ok = async (method, p, body) => {
    const r = await api(method, p, body);
    assert.ok(r.status < 300, `${method} ${p}: ${r.status} ${JSON.stringify(r.body)}`);
    return r.body;
  };
  const until = async (what, check, ms = suite.waitMs) => {
    for (const end = Date.now() + ms; Date.now() < end; await new Promise((r) => setTimeout(r, 100))) {
      if (await check()) return;
    }
    assert.fail(`timed out: ${what}`);
  };
  const sql = (text) => {
    const r = spawnSync("sqlite3", [suite.db, text], { encoding: "utf8", timeout: 20_000 });
    assert.equal(r.status, 0, r.stderr);
    return r.stdout.trim();
  };
  const connected = (p = page()) => p.getByTestId("conn-state").filter({ hasText: "已连接" }).waitFor();
  const projectId = async () => (await ok("GET", `/threads/${suite.threadId}`)).projectId;
  const newThread = async (name) => ok("POST", `/threads/project/${await projectId()}`, { name });
  const lastRun = async (threadId) => (await ok("GET", `/threads/${threadId}/invocations`))[0];
  const pendingTasks = async () => (await ok("GET", "/human-tasks?status=pending")) ?? [];

  return [
    [
      "question-answered-from-the-box-long-after",
      async () => {
        const p = page();
        const t = await newThread("迟到的回答");
        await p.goto(`${suite.base}/threads/${t.id}`);
        await connected();
        await suite.send("[[question]] 过一会儿再回答");
        await p.getByTestId("question-answer").waitFor();
        await until("the question's run to stop", async () => (await lastRun(t.id))?.status === "interrupted");
        const asked = await lastRun(t.id);
        await until("its task on 待办", async () => (await pendingTasks()).some((x) => x.threadId === t.id));
        // Asked six minutes ago: past the five in which the next message
        // resumes the agent's session.
        sql(
          `UPDATE agent_invocations SET completed_at = datetime(substr(completed_at, 1, 19), '-6 minutes') || substr(completed_at, 20) WHERE id = '${asked.id}'`,
        );
        const answer = "蓝色，从输入框回答";
        await suite.send(answer);
        await p.getByTestId("agent-message").filter({ hasText: "Noted." }).waitFor();
        await until("the answering run to end", async () => !["pending", "running"].includes((await lastRun(t.id))?.status));
        const question = p.getByTestId("block-question").filter({ hasText: "Which colour?" });
        await question.getByTestId("question-answered").filter({ hasText: `已回答：${answer}` }).waitFor();
        // The task ended with the answer: the badge and the title count
        // only agents that still wait.
        await until("the task to leave 待办", async () => !(await pendingTasks()).some((x) => x.threadId === t.id));
        const done = (await ok("GET", "/human-tasks?status=completed")) ?? [];
        assert.ok(done.some((x) => x.threadId === t.id && x.agentName), "the answered question's task is not completed");
        const titleCount = async () => Number((/^\((\d+)\) 待回答/.exec(await p.title()) ?? [0, 0])[1]);
        await until("the title to count what waits", async () => (await titleCount()) === (await pendingTasks()).length, 12_000);
        const badge = p.getByTestId("waiting-badge");
        const waiting = (await pendingTasks()).length;
        if (waiting === 0) assert.equal(await badge.count(), 0);
        else await badge.filter({ hasText: new RegExp(`^${waiting}$`) }).waitFor();
        // The stored question reads answered after a reload; nothing is left to answer.
        await p.reload();
        await connected();
        await question.getByTestId("question-answered").filter({ hasText: `已回答：${answer}` }).waitFor();
        assert.equal(await p.getByTestId("question-answer").count(), 0, "a form for an answered question");
        await p.goto(`${suite.base}/human-tasks`);
        await p.getByRole("heading", { name: "待办" }).waitFor();
        await p.waitForLoadState("networkidle");
        assert.equal(await p.getByRole("row").filter({ hasText: "迟到的回答" }).count(), 0, "a row on 待办 for the answered question");
      },
    ],
    [
      "dashboard-tells-running-from-waiting",
      async () => {
        const p = page();
        const t = await newThread("等着人的任务");
        await ok("POST", `/messages/thread/${t.id}`, { content: "[[question]] 仪表盘上算不算" });
        await until("the agent to wait on its question", async () => (await pendingTasks()).some((x) => x.threadId === t.id));
        await until("its run to stop", async () => (await lastRun(t.id))?.status === "interrupted");
        // Nothing of it runs: the count and the list of running tasks agree
        // and leave it out; it is shown as waiting for the person instead.
        const active = await ok("GET", "/dashboard/active-threads");
        assert.ok(!active.some((x) => x.id === t.id), "a thread whose agent only waits is listed as running");
        assert.equal((await ok("GET", "/dashboard/stats")).activeThreads, active.length);
        const waiting = (await pendingTasks()).length;
        await p.goto(`${suite.base}/dashboard`);
        const card = p.locator(".stat").filter({ hasText: "运行中的任务" });
        await card.locator(".n").filter({ hasText: new RegExp(`^${active.length}$`) }).waitFor();
        const asking = p.getByTestId("waiting-for-you");
        await asking.getByRole("heading", { name: `等待您回答（${waiting}）` }).waitFor();
        await asking.getByRole("link", { name: "等着人的任务" }).waitFor();
        // Answered, it is under way no more.
        await ok("POST", `/messages/thread/${t.id}`, { content: "红色" });
        await until("the answer's run to end", async () => !["pending", "running"].includes((await lastRun(t.id))?.status));
        await until("the task to end", async () => !(await pendingTasks()).some((x) => x.threadId === t.id));
      },
    ],
    [
      "project-folder-from-the-root",
      async () => {
        const p = page();
        const work = path.join(suite.root, "work"); // the server's working folder
        await p.goto(`${suite.base}/`);
        await p.getByLabel("名称").fill("相对路径项目");
        for (const given of ["./data", "relproj", "~/code/app"]) {
          await p.getByLabel("本地文件夹").fill(given);
          await p.getByTestId("path-check").filter({ hasText: "绝对路径" }).waitFor();
          await p.getByRole("button", { name: "创建项目" }).click();
          await p.getByRole("alert").filter({ hasText: "绝对路径" }).first().waitFor();
          assert.equal(await p.getByLabel("本地文件夹").inputValue(), given);
        }
        await suite.shot("refused");
        assert.ok(!fs.existsSync(path.join(work, "relproj")), "a folder made in the server's working folder");
        // The server refuses them too, whoever asks.
        for (const given of ["./data", "relproj", "~/code/app", "."]) {
          const v = await ok("GET", `/files/validate?path=${encodeURIComponent(given)}`);
          assert.equal(v.isValid, false, given);
          assert.match(v.error, /绝对路径/);
          const made = await api("POST", "/projects", { name: "相对路径项目", localPath: given });
          assert.equal(made.status, 400, `${given}: ${JSON.stringify(made.body)}`);
          assert.match(made.body.error, /绝对路径/);
        }
        const names = (await ok("GET", "/projects")).map((x) => x.name);
        assert.ok(!names.includes("相对路径项目"));
        assert.equal((await ok("GET", `/files/validate?path=${encodeURIComponent(suite.projectDir)}`)).isValid, true);
      },
    ],
    [
      "base-agents-by-name",
      async () => {
        const p = page();
        await p.goto(`${suite.base}/base-agents`);
        const types = await ok("GET", "/base-agents/types");
        const options = await p.getByLabel("类型").locator("option").allTextContents();
        assert.deepEqual(options.sort(), types.map((t) => t.name).sort());
        const fake = p.getByRole("row").filter({ hasText: "假 Claude" });
        await fake.getByRole("cell", { name: types.find((t) => t.type === "claude_code").name, exact: true }).waitFor();
        await fake.getByRole("button", { name: "连接测试" }).click();
        await fake.locator(".hint").filter({ hasText: /^连接成功$/ }).waitFor();
        assert.equal(await fake.getByTestId("cli-missing").count(), 0);
        // The seeded agent's `claude` is on no PATH of this machine.
        await p.getByRole("row").filter({ hasText: "Claude Code" }).getByTestId("cli-missing").waitFor();

        // An OpenCode agent whose CLI says nothing fails its test in its own name.
        await p.getByLabel("名称").fill("沉默的 OpenCode");
        await p.getByLabel("类型").selectOption("open_code");
        await p.getByLabel("CLI 路径").fill("/bin/true");
        await p.getByRole("button", { name: "创建" }).click();
        const silent = p.getByRole("row").filter({ hasText: "沉默的 OpenCode" });
        await silent.getByRole("cell", { name: "OpenCode", exact: true }).waitFor();
        await silent.getByRole("button", { name: "连接测试" }).click();
        const said = silent.locator(".hint").filter({ hasText: /^连接失败：/ });
        await said.waitFor();
        assert.doesNotMatch(await said.innerText(), /claude/i);
        await suite.shot("silent-opencode");
        await silent.getByRole("button", { name: "删除" }).click();
        await silent.waitFor({ state: "detached" });
      },
    ],
    [
      "catalogue-states-in-words",
      async () => {
        const p = page();
        await p.goto(`${suite.base}/catalogue/knowledge`);
        const kb = p.getByRole("row").filter({ hasText: "wiki" });
        await kb.getByRole("cell", { name: "启用", exact: true }).waitFor();
        assert.equal(await kb.getByText("active", { exact: true }).count(), 0);
        await p.goto(`${suite.base}/catalogue/registries`);
        const reg = p.getByRole("row").filter({ hasText: "demo-registry" });
        await reg.getByText("同步成功", { exact: true }).waitFor();
        assert.equal(await reg.getByText(/^(active|success)$/).count(), 0);
      },
    ],
    [
      "fresh-install-without-a-cli",
      async () => {
        // `make run` on a machine without the Claude CLI: the template's
        // configuration in ./data, the seeded team, nothing else.
        const root = fs.mkdtempSync(path.join(os.tmpdir(), "orbana-fresh-"));
        const work = path.join(root, "work");
        const data = path.join(work, "data");
        for (const d of ["configs", "logs", "sqlite", "agent-assets", "agent-configs", "repos"]) fs.mkdirSync(path.join(data, d), { recursive: true });
        fs.symlinkSync(path.join(suite.src, "web"), path.join(work, "web"));
        const config = fs.readFileSync(path.join(suite.src, "configs", "config.yaml.example"), "utf8");
        assert.match(config, /^  port: 26305$/m);
        fs.writeFileSync(path.join(data, "configs", "config.yaml"), config.replace(/^  port: 26305$/m, "  port: 0"));
        const versions = fs
          .readdirSync(path.join(suite.src, "sql-change"))
          .filter((d) => /^v\d/.test(d) && fs.existsSync(path.join(suite.src, "sql-change", d, "sqlite")))
          .sort((a, b) => a.localeCompare(b, undefined, { numeric: true }));
        for (const v of versions) {
          const r = spawnSync(process.env.MIGRATE_BIN, ["up", "--db", path.join(data, "sqlite", "orbana.db"), "--dir", path.join(suite.src, "sql-change", v, "sqlite")], { encoding: "utf8", timeout: 60_000 });
          assert.equal(r.status, 0, `${r.stdout}${r.stderr}`);
        }
        const searchPath = "/usr/bin:/bin";
        for (const dir of searchPath.split(":")) assert.ok(!fs.existsSync(path.join(dir, "claude")), `a claude in ${dir}`);
        const log = path.join(root, "server.out");
        const out = fs.openSync(log, "w");
        const server = spawn(process.env.SERVER_BIN, ["-config", "data/configs/config.yaml"], { cwd: work, stdio: ["ignore", out, out], env: { ...process.env, PATH: searchPath } });
        const tab = await suite.context.newPage();
        try {
          let port = 0;
          await until("the fresh server to listen", () => {
            const m = /Starting server[^\n]*?port"?[:=] ?"?(\d+)/.exec(fs.readFileSync(log, "utf8"));
            if (m && m[1] !== "0") port = Number(m[1]);
            if (server.exitCode !== null) assert.fail(`server exited:\n${fs.readFileSync(log, "utf8").slice(-2000)}`);
            return port !== 0;
          });
          const base = `http://127.0.0.1:${port}`;
          await tab.goto(`${base}/`);
          const notice = tab.getByTestId("cli-notice");
          await notice.filter({ hasText: "Claude Code（claude；角色 " }).waitFor();
          await notice.getByRole("link", { name: "基础 Agent" }).waitFor();
          await tab.screenshot({ path: path.join(process.env.ARTIFACT_DIR || os.tmpdir(), "fresh-install-notice.png") }).catch(() => {});

          await tab.getByLabel("名称").fill("新装项目");
          await tab.getByLabel("本地文件夹").fill(path.join(root, "project"));
          await tab.getByTestId("path-check").filter({ hasText: "将自动创建" }).waitFor();
          await tab.getByRole("button", { name: "创建项目" }).click();
          await tab.getByRole("link", { name: "新装项目" }).click();
          await tab.getByPlaceholder(/任务名称/).fill("第一件事");
          await tab.getByRole("button", { name: "新建任务" }).click();
          await tab.waitForURL(/\/threads\/[0-9a-f-]{36}$/);
          await tab.getByPlaceholder(/您的名字/).fill("新用户");
          await tab.getByRole("button", { name: "确定" }).click();
          await connected(tab);
          await tab.getByPlaceholder(/发送消息/).fill("你好，开始吧");
          await tab.getByRole("button", { name: "发送" }).click();
          // The failed run says what to do, and where.
          const help = tab.getByTestId("cli-help");
          await help.waitFor();
          await tab.getByTestId("run-status").filter({ hasText: "失败" }).first().waitFor();
          // The advice once: the failure says it, the help adds the way there.
          const box = await tab.locator('[data-testid="run"][data-status="failed"]').first().innerText();
          assert.equal(box.split("完整路径").length - 1, 1, `the advice twice:\n${box}`);
          assert.match(await help.innerText(), /编辑/);
          await tab.screenshot({ path: path.join(process.env.ARTIFACT_DIR || os.tmpdir(), "fresh-install-failed-run.png") }).catch(() => {});
          await tab.reload();
          await connected(tab);
          await help.getByRole("link", { name: "基础 Agent" }).click();
          await tab.waitForURL(`${base}/base-agents`);
          await tab.getByRole("row").filter({ hasText: "Claude Code" }).getByTestId("cli-missing").waitFor();
        } finally {
          await tab.close();
          killServer(server);
          fs.rmSync(root, { recursive: true, force: true });
        }
      },
    ],
  ];
}
