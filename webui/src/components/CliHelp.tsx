// What to do when an agent's command-line tool is missing: the help under a
// run that could not start it, and the notice on the projects page that
// names the CLIs the server does not find.
import { agents, type AgentRole } from "../client/agents";
import { baseAgents, type BaseAgent } from "../client/baseAgents";
import { Link, useLoad } from "../ui";

const NO_BASE = "00000000-0000-0000-0000-000000000000";

// The roles of `roles` that run on base agent b: those that name it, and,
// when it is the default, those that name none.
export function rolesOn(b: BaseAgent, roles: AgentRole[], all: BaseAgent[]): AgentRole[] {
  const known = new Set(all.map((x) => x.id));
  return roles.filter((r) => r.baseAgentId === b.id || (!!b.is_default && (!r.baseAgentId || r.baseAgentId === NO_BASE || !known.has(r.baseAgentId))));
}

// The way to mend a base agent whose CLI the server does not find, as the
// base agents page offers it.
const MEND = "点它那一行的“编辑”填写 CLI 的完整路径并保存，再点“连接测试”；也可以新建一个能连接成功的基础 Agent，再点它的“所有角色改用它”。";

// The class the server's failure report gives a run whose CLI never started.
const START_FAILED = "错误类型: cli_start_failed";

export function isCliStartFailure(text: string | undefined): boolean {
  return !!text && text.includes(START_FAILED);
}

// The failure above already says what went wrong, to install the CLI or
// name its full path, and to test the connection: this adds only the way
// there.
export function CliStartHelp() {
  return (
    <p className="hint" data-testid="cli-help">
      打开 <Link to="/base-agents">基础 Agent</Link> 页面，在这个角色所用的基础 Agent 那一行点“编辑”。
    </p>
  );
}

// `fresh`: nothing has been made yet, so the person may not know that the
// agents run on a CLI at all.
export function CliNotice({ fresh }: { fresh: boolean }) {
  const list = useLoad((signal) => baseAgents.list(signal), []);
  const roles = useLoad((signal) => agents.list(signal), []);
  if (!list.data || !roles.data) return null;
  // Only what stops a role from working: a missing CLI no role uses is no
  // one's problem.
  const missing = list.data
    .filter((b) => b.cliFound === false)
    .map((b) => ({ b, users: rolesOn(b, roles.data!, list.data!) }))
    .filter((m) => m.users.length > 0);
  if (missing.length > 0) {
    return (
      <div className="error" role="status" data-testid="cli-notice">
        服务器上找不到这些基础 Agent 的命令行工具，用它们的角色无法工作：
        {missing.map(({ b, users }) => `${b.name}（${b.cliPath || "未填写路径"}；角色 ${users.map((r) => r.name).join("、")}）`).join("；")}。
        请在服务器上安装，或到 <Link to="/base-agents">基础 Agent</Link> 页面{MEND}
      </div>
    );
  }
  if (!fresh) return null;
  return (
    <p className="hint" data-testid="cli-notice">
      Agent 需要服务器上可用的命令行工具（Claude Code 或 OpenCode）才能工作；可以在 <Link to="/base-agents">基础 Agent</Link>{" "}
      页面点“连接测试”确认。
    </p>
  );
}
