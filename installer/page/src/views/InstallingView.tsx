import { memo, useCallback, useEffect, useReducer, useRef, useState } from "react";
import { Alert, App as AntApp, Button, Progress, Tag } from "antd";
import { CheckCircleFilled, LoadingOutlined, RightOutlined } from "@ant-design/icons";
import { appApi, installApi, listen } from "../bridge";
import { elapsedText } from "../logic/format";
import {
  applyProgress,
  buildInstallConfig,
  initialProgress,
  overall,
  progressFrom,
  stepList,
  type InstallProgress,
  type ProgressState,
  type StepRow,
} from "../logic/install";
import type { InstallConfigDraft, InstallType } from "../logic/wizard";

interface Props {
  config: InstallConfigDraft;
  installType?: InstallType;
  oldInstallDir?: string;
  onComplete: () => void;
}

type Action =
  | { kind: "event"; ev: InstallProgress; now: number }
  | { kind: "retry" }
  | { kind: "settled" };

function reduce(state: ProgressState, a: Action): ProgressState {
  switch (a.kind) {
    case "event":
      return applyProgress(state, a.ev, a.now);
    case "retry":
      return { ...state, starting: true, complete: false, eventLog: [] };
    case "settled":
      return { ...state, starting: false };
  }
}

const byType = (t: InstallType, fresh: string, upgrade: string, reinstall: string) =>
  t === "upgrade" ? upgrade : t === "reinstall" ? reinstall : fresh;

export function InstallingView({ config, installType = "fresh", oldInstallDir = "", onComplete }: Props) {
  const { message } = AntApp.useApp();
  const [state, dispatch] = useReducer(reduce, installType, initialProgress);
  const [error, setError] = useState<string | null>(null);
  const [listenerReady, setListenerReady] = useState(false);
  const [expanded, setExpanded] = useState<Set<string>>(new Set());
  const alive = useRef(true);
  const unlisten = useRef<(() => void) | null>(null);
  const version = useRef<string>("1.0.0");

  const subscribe = async (): Promise<boolean> => {
    try {
      const stop = await listen("install-progress", (payload) => {
        if (!alive.current) return;
        const ev = progressFrom(payload);
        if (!ev) return;
        console.log("[Install Progress]", ev.step, ev.status, ev.progress ?? "");
        dispatch({ kind: "event", ev, now: Date.now() });
      });
      if (!alive.current) {
        stop();
        return false;
      }
      unlisten.current = stop;
      setListenerReady(true);
      return true;
    } catch (err) {
      if (alive.current) {
        setError(`无法设置事件监听器: ${err instanceof Error ? err.message : String(err)}`);
        dispatch({ kind: "settled" });
      }
      return false;
    }
  };

  const start = async (retry: boolean) => {
    const arg = buildInstallConfig(config, installType, oldInstallDir, version.current);
    try {
      await installApi.startInstallation(arg);
      if (alive.current) dispatch({ kind: "settled" });
    } catch (err) {
      if (!alive.current) return;
      const text = retry ? "安装过程出错" : String(err instanceof Error ? err.message : err);
      setError(text);
      dispatch({ kind: "settled" });
      if (!retry) message.error(text);
    }
  };

  useEffect(() => {
    alive.current = true;
    const gotVersion = appApi.getVersion().then(
      (v) => {
        version.current = typeof v === "string" ? v : "1.0.0";
      },
      (err) => console.error("[Installing] Failed to get version:", err),
    );
    void (async () => {
      const [ok] = await Promise.all([subscribe(), gotVersion]);
      if (ok && alive.current) await start(false);
    })();
    return () => {
      alive.current = false;
      unlisten.current?.();
      unlisten.current = null;
    };
  }, []);

  const retry = async () => {
    setError(null);
    dispatch({ kind: "retry" });
    if (!unlisten.current && !(await subscribe())) return;
    await start(true);
  };

  const toggle = useCallback(
    (step: string) =>
      setExpanded((s) => {
        const next = new Set(s);
        if (next.has(step)) next.delete(step);
        else next.add(step);
        return next;
      }),
    [],
  );

  const { done, total, percent } = overall(state.rows);
  const title = error
    ? byType(installType, "安装失败", "升级失败", "重新安装失败")
    : state.complete
      ? byType(installType, "安装完成", "升级完成", "重新安装完成")
      : byType(installType, "正在安装...", "正在升级...", "正在重新安装...");
  const intro = error
    ? "安装过程中遇到错误，请检查后重试"
    : state.complete
      ? "所有步骤已完成，请点击完成按钮继续"
      : "请稍候，安装程序正在配置您的系统";
  const descriptions = new Map(stepList(installType).map((s) => [s.key, s.description]));

  return (
    <div style={{ display: "flex", flexDirection: "column", height: "100%", minHeight: 0 }}>
      <h2 style={{ fontSize: 22, color: "#333", marginBottom: 8 }}>{title}</h2>
      <p style={{ color: "#666", marginBottom: 16 }}>{intro}</p>
      {state.starting && !error && !state.complete && (
        <div data-testid="start-status" style={{ background: "#f5f5f5", borderRadius: 8, fontSize: 12, padding: "8px 12px", marginBottom: 16 }}>
          <div>事件监听器: {listenerReady ? "✓ 已就绪" : "⏳ 设置中..."}</div>
          <div>安装启动: ⏳ 正在启动...</div>
          <div>收到进度事件: {state.eventLog.length} 个</div>
          {state.eventLog.length > 0 && <div>事件列表: {state.eventLog.slice(-5).join(", ")}</div>}
        </div>
      )}
      {!error && (
        <div data-testid="overall" style={{ marginBottom: 16 }}>
          <div style={{ display: "flex", justifyContent: "space-between" }}>
            <span>总体进度</span>
            <span>
              {done} / {total} 步骤
            </span>
          </div>
          <Progress
            percent={percent}
            status={state.complete ? "success" : "active"}
            strokeColor={{ from: "#10b981", to: "#059669" }}
            showInfo={false}
          />
        </div>
      )}
      {state.complete && !error && (
        <Alert
          type="success"
          showIcon
          style={{ marginBottom: 16 }}
          message={byType(installType, "安装成功", "升级成功", "重新安装成功")}
          description={
            <>
              <div>安装目录：{config.installDir}</div>
              <div>请点击"完成"关闭安装程序，然后通过桌面快捷方式启动 Orbana。</div>
            </>
          }
        />
      )}
      {error && (
        <Alert
          type="error"
          showIcon
          style={{ marginBottom: 16 }}
          message="安装失败"
          description={
            <>
              <div data-testid="install-error">{error}</div>
              <div style={{ color: "#999" }}>处理完成后，点击"重试"按钮继续安装</div>
            </>
          }
        />
      )}
      <div style={{ flex: 1, minHeight: 0, overflowY: "auto" }}>
        {state.rows.map((row) => (
          <StepRowView
            key={row.step}
            row={row}
            description={descriptions.get(row.step) ?? ""}
            open={expanded.has(row.step)}
            onToggle={toggle}
          />
        ))}
      </div>
      <div style={{ display: "flex", justifyContent: "flex-end", gap: 12, marginTop: 24 }}>
        {error ? (
          <>
            <Button onClick={() => window.close()}>关闭</Button>
            <Button type="primary" onClick={() => void retry()}>
              重试
            </Button>
          </>
        ) : state.complete ? (
          <Button type="primary" size="large" onClick={onComplete}>
            完成
          </Button>
        ) : null}
      </div>
    </div>
  );
}

function StatusMark({ status }: { status: string }) {
  if (status === "success") return <CheckCircleFilled style={{ fontSize: 18, color: "#52c41a" }} />;
  if (status === "running") return <LoadingOutlined spin style={{ fontSize: 18, color: "#10b981" }} />;
  return <span style={{ fontSize: 18, color: "#d9d9d9", lineHeight: 1 }}>○</span>;
}

// Rows are memoised: an event replaces only its own row object, so the
// others skip rendering.
const StepRowView = memo(function StepRowView({
  row,
  description,
  open,
  onToggle,
}: {
  row: StepRow;
  description: string;
  open: boolean;
  onToggle: (step: string) => void;
}) {
  const running = row.status === "running";
  const openable = !!(row.details || row.message);
  return (
    <div className={`progress-row${running ? " running" : ""}`} data-step={row.step} data-status={row.status}>
      <div className={`progress-row-header${openable ? " openable" : ""}`} onClick={openable ? () => onToggle(row.step) : undefined}>
        <StatusMark status={row.status} />
        <div style={{ flex: 1, minWidth: 0 }}>
          <div style={{ fontWeight: 500 }}>{row.label}</div>
          {running && row.message && <div style={{ fontSize: 12, color: "#666" }}>{row.message}</div>}
        </div>
        {running && <Progress percent={row.progress} size="small" style={{ width: 120, margin: 0 }} showInfo={false} />}
        {row.status === "success" ? (
          <Tag color="success">完成</Tag>
        ) : running ? (
          <Tag color="processing">进行中</Tag>
        ) : (
          <Tag>等待中</Tag>
        )}
        {openable && <RightOutlined style={{ color: "#999", transform: open ? "rotate(90deg)" : "none" }} />}
      </div>
      {openable && open && (
        <div className="progress-row-body">
          <div style={{ fontSize: 13, color: "#666" }}>{description}</div>
          {row.details && <pre className="progress-details">{row.details}</pre>}
          {row.startTime !== undefined && row.endTime !== undefined && (
            <div style={{ fontSize: 12, color: "#999", marginTop: 6 }}>耗时：{elapsedText(row.startTime, row.endTime)}</div>
          )}
        </div>
      )}
    </div>
  );
});
