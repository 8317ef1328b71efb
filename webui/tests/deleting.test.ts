// What a delete's confirmation says goes with it.
import { test } from "node:test";
import assert from "node:assert/strict";
import { projectDeleteText, threadDeleteText, type ThreadLoss } from "../src/deleting.js";
import type { Invocation } from "../src/invocations.js";

const run = (agentName: string, status: string): Invocation => ({
  id: `${agentName}-${status}`,
  agentConfigId: "",
  agentName,
  role: "",
  status,
  input: "",
  createdAt: "",
});

test("a thread's confirmation names the running agents, waiting tasks and waiting messages, and only those", () => {
  const idle: ThreadLoss = { name: "旧任务", runs: [run("写手", "completed"), run("写手", "cancelled")], waiting: 0 };
  const ended = { ...run("审阅", "running"), endingWaits: true };
  const busy: ThreadLoss = { name: "忙任务", runs: [run("写手", "running"), run("开发", "started"), run("开发", "failed"), ended], waiting: 1, queued: 2 };
  assert.equal(threadDeleteText(idle), "删除任务“旧任务”？它的消息和运行记录将一并删除，无法恢复。");
  assert.equal(
    threadDeleteText(busy),
    "删除任务“忙任务”？正在运行的 2 个 Agent（写手、开发）将被停止，1 个待办将被取消，2 条等待发送的消息将不再发送。它的消息和运行记录将一并删除，无法恢复。",
  );
  const project = projectDeleteText("演示", [idle, busy]);
  assert.match(project, /它的 2 个任务（“旧任务”、“忙任务”）将一并删除/);
  assert.match(project, /正在运行的 2 个 Agent（写手、开发）将被停止，1 个待办将被取消，2 条等待发送的消息将不再发送/);
  assert.match(projectDeleteText("空项目", []), /还没有任务/);
});
