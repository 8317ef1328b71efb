import { useState } from "react";
import type { AgentRole } from "../client/agents";
import { configGen, type BatchGenerateResult, type ConfigPreview, type ConfigSyncResult, type GeneratedConfig } from "../client/configGen";
import { ASSET_KINDS, CLI_TYPES } from "../packages";
import { ErrorText, formatTime, useAction } from "../ui";
import { Running } from "./Running";

function CliTypeSelect({ value, onChange }: { value: string; onChange: (v: string) => void }) {
  return (
    <label>
      CLI 类型
      <select value={value} onChange={(e) => onChange(e.target.value)}>
        {CLI_TYPES.map(([v, label]) => (
          <option key={v} value={v}>
            {label}
          </option>
        ))}
      </select>
    </label>
  );
}

// The five counts in one line, in the order the catalogue lists its kinds.
function Counts({ c }: { c: { skillsCount: number; commandsCount: number; subagentsCount: number; rulesCount: number; settingsCount: number } }) {
  const n: Record<string, number> = {
    skills: c.skillsCount,
    commands: c.commandsCount,
    subagents: c.subagentsCount,
    rules: c.rulesCount,
    settings: c.settingsCount,
  };
  return <span className="config-counts">{ASSET_KINDS.map((k) => `${k.label} ${n[k.key]}`).join(" · ")}</span>;
}

type Outcome =
  | { kind: "one"; name: string; result: GeneratedConfig }
  | { kind: "batch"; result: BatchGenerateResult }
  | { kind: "preview"; result: ConfigPreview };

// Generation of the roles' configuration folders, one or a batch, and the
// preview of what a role binds.
export function ConfigGenPanel({ roles }: { roles: AgentRole[] }) {
  const [cliType, setCliType] = useState(CLI_TYPES[0][0]);
  const [clean, setClean] = useState(false);
  const [selected, setSelected] = useState<string[]>([]);
  const [outcome, setOutcome] = useState<Outcome | null>(null);
  const [runningWhat, setRunningWhat] = useState("");
  const work = useAction();

  const run = (what: string, f: () => Promise<Outcome>) => {
    setRunningWhat(what);
    setOutcome(null);
    void work.act(async () => setOutcome(await f()));
  };
  const generate = (r: AgentRole) =>
    run(`正在生成“${r.name}”的配置`, async () => ({
      kind: "one",
      name: r.name,
      result: await configGen.generate(r.id, cliType, clean),
    }));
  const preview = (r: AgentRole) =>
    run(`正在读取“${r.name}”的绑定`, async () => ({ kind: "preview", result: await configGen.preview(r.id) }));
  const batch = () =>
    run(`正在为 ${selected.length} 个角色生成配置`, async () => ({
      kind: "batch",
      result: await configGen.generateBatch(selected, cliType),
    }));

  return (
    <div className="card" data-testid="config-gen">
      <h3>生成 Agent 配置</h3>
      <div className="form inline">
        <CliTypeSelect value={cliType} onChange={setCliType} />
        <label className="option-inline">
          <input type="checkbox" checked={clean} onChange={(e) => setClean(e.target.checked)} />
          单个生成前清空已有配置（批量生成总是清空）
        </label>
      </div>
      <table className="list">
        <tbody>
          {roles.map((r) => (
            <tr key={r.id}>
              <td>
                <input
                  type="checkbox"
                  aria-label={`批量生成：${r.name}`}
                  checked={selected.includes(r.id)}
                  onChange={() => setSelected((s) => (s.includes(r.id) ? s.filter((x) => x !== r.id) : [...s, r.id]))}
                />
              </td>
              <td>{r.name}</td>
              <td>
                <button type="button" disabled={work.busy} onClick={() => generate(r)}>
                  生成配置
                </button>
                <button type="button" disabled={work.busy} onClick={() => preview(r)}>
                  预览配置
                </button>
              </td>
            </tr>
          ))}
        </tbody>
      </table>
      <button type="button" disabled={work.busy || selected.length === 0} onClick={batch}>
        {work.busy && runningWhat.startsWith("正在为") ? "批量生成中…" : `批量生成（${selected.length}）`}
      </button>
      {work.busy && <Running what={runningWhat} />}
      <ErrorText error={work.error} />
      {outcome?.kind === "one" && (
        <div className="config-result" data-testid="config-result">
          <h4>已生成“{outcome.name}”的配置</h4>
          <p>
            <Counts c={outcome.result} />
          </p>
          <p>
            目录：<span className="mono" data-testid="config-path">{outcome.result.configPath}</span>
          </p>
          <p className="muted">生成于 {formatTime(outcome.result.generatedAt)}</p>
        </div>
      )}
      {outcome?.kind === "batch" && (
        <div className="config-result" data-testid="config-batch-result">
          <h4>
            批量生成：共 {outcome.result.total} · 成功 {outcome.result.success} · 失败 {outcome.result.failed}
          </h4>
          <ul>
            {outcome.result.results.map((r) => (
              <li key={r.agentId}>
                {r.agentName}：{r.status === "success" ? <Counts c={r} /> : <span className="error-inline">{r.error}</span>}
              </li>
            ))}
          </ul>
        </div>
      )}
      {outcome?.kind === "preview" && (
        <div className="config-result" data-testid="config-preview">
          <h4>“{outcome.result.agentName}”的配置内容</h4>
          {ASSET_KINDS.map((k) => (
            <p key={k.key}>
              {k.label}（{outcome.result[k.key].length}）：
              {outcome.result[k.key].length === 0 ? <span className="muted">无</span> : outcome.result[k.key].map((a) => a.name).join("、")}
            </p>
          ))}
        </div>
      )}
    </div>
  );
}

// Copies the skills bound to the agent roles into the project's folder.
export function ProjectConfigSync({ projectId }: { projectId: string }) {
  const [cliType, setCliType] = useState(CLI_TYPES[0][0]);
  const [clean, setClean] = useState(false);
  const [result, setResult] = useState<ConfigSyncResult | null>(null);
  const sync = useAction();
  const failed = (result?.details ?? []).filter((d) => d.Error !== null && d.Error !== undefined);
  return (
    <div className="card" data-testid="config-sync">
      <h3>同步项目配置</h3>
      <div className="form inline">
        <CliTypeSelect value={cliType} onChange={setCliType} />
        <label className="option-inline">
          <input type="checkbox" checked={clean} onChange={(e) => setClean(e.target.checked)} />
          先清空已有配置
        </label>
        <button
          type="button"
          disabled={sync.busy}
          onClick={() => {
            setResult(null);
            void sync.act(async () => setResult(await configGen.syncProject(projectId, cliType, clean)));
          }}
        >
          {sync.busy ? "同步中…" : "同步配置"}
        </button>
      </div>
      {sync.busy && <Running what="正在复制技能到项目" />}
      <ErrorText error={sync.error} />
      {result && (
        <div className="config-result">
          <p>
            {result.message}：技能 {result.skillsCount} 个 → <span className="mono">{result.targetDir}</span>
          </p>
          {result.agentRoles.length > 0 && <p className="muted">角色：{result.agentRoles.join("、")}</p>}
          {failed.length > 0 && <p className="error-inline">复制失败：{failed.map((d) => d.SkillName).join("、")}</p>}
        </div>
      )}
    </div>
  );
}
