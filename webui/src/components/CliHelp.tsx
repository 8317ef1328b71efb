// What to do when an agent's command-line tool is missing: the help under a
// run that could not start it, and the notice on the projects page that
// names the CLIs the server does not find.
import { baseAgents } from "../client/baseAgents";
import { Link, useLoad } from "../ui";

// The class the server's failure report gives a run whose CLI never started.
const START_FAILED = "错误类型: cli_start_failed";

export function isCliStartFailure(text: string | undefined): boolean {
  return !!text && text.includes(START_FAILED);
}

export function CliStartHelp() {
  return (
    <p className="hint" data-testid="cli-help">
      这个 Agent 的命令行工具（CLI）没有启动起来：请在服务器上安装它，或到 <Link to="/base-agents">基础 Agent</Link>{" "}
      页面填写它的完整路径，点“连接测试”确认后再发一次消息。
    </p>
  );
}

// `fresh`: nothing has been made yet, so the person may not know that the
// agents run on a CLI at all.
export function CliNotice({ fresh }: { fresh: boolean }) {
  const list = useLoad((signal) => baseAgents.list(signal), []);
  if (!list.data) return null;
  const missing = list.data.filter((b) => b.cliFound === false);
  if (missing.length > 0) {
    return (
      <div className="error" role="status" data-testid="cli-notice">
        服务器上找不到这些基础 Agent 的命令行工具：{missing.map((b) => `${b.name}（${b.cliPath || "未填写路径"}）`).join("、")}。
        Agent 要靠它们工作：请在服务器上安装，或到 <Link to="/base-agents">基础 Agent</Link> 填写 CLI 路径并点“连接测试”。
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
