// What a delete takes with it, said before the person confirms: a thread's
// running agents are stopped, its waiting tasks cancelled and its messages
// still waiting for their turn dropped; a project takes all its threads
// along. Pure: the page reads the lists.
import { isEnded } from "./merge.js";
import { endingWaits, type Invocation } from "./invocations.js";

export interface ThreadLoss {
  name: string;
  runs: Invocation[]; // the thread's invocations
  waiting: number; // its pending human tasks
  queued?: number; // its messages waiting for their turn
}

// A run whose ending waits for the store has no process left to stop.
const running = (t: ThreadLoss) => t.runs.filter((r) => !isEnded(r.status) && !endingWaits(r));
const agentNames = (runs: Invocation[]) => [...new Set(runs.map((r) => r.agentName || "Agent"))].join("、");

function stopped(runs: Invocation[], waiting: number, queued: number): string {
  const parts: string[] = [];
  if (runs.length > 0) parts.push(`正在运行的 ${runs.length} 个 Agent（${agentNames(runs)}）将被停止`);
  if (waiting > 0) parts.push(`${waiting} 个待办将被取消`);
  if (queued > 0) parts.push(`${queued} 条等待发送的消息将不再发送`);
  return parts.length ? `${parts.join("，")}。` : "";
}

export function threadDeleteText(t: ThreadLoss): string {
  return `删除任务“${t.name}”？${stopped(running(t), t.waiting, t.queued ?? 0)}它的消息和运行记录将一并删除，无法恢复。`;
}

export function projectDeleteText(name: string, list: ThreadLoss[]): string {
  if (list.length === 0) return `删除项目“${name}”？它还没有任务。本地文件夹里的文件不受影响。`;
  const runs = list.flatMap(running);
  const waiting = list.reduce((n, t) => n + t.waiting, 0);
  const queued = list.reduce((n, t) => n + (t.queued ?? 0), 0);
  const names = list.map((t) => `“${t.name}”`).join("、");
  return `删除项目“${name}”？它的 ${list.length} 个任务（${names}）将一并删除。${stopped(runs, waiting, queued)}任务的消息和运行记录无法恢复；本地文件夹里的文件不受影响。`;
}
