import { useState } from "react";
import { Alert, Button, Checkbox, Progress, Typography } from "antd";
import { CheckCircleFilled, CloseCircleFilled, LoadingOutlined } from "@ant-design/icons";
import { platform, uninstallApi } from "../bridge";
import { dataDirText } from "../logic/platform";
import { failRunning, initialRows, setRow, uninstallPercent, type UninstallRow } from "../logic/uninstall";

const { Title, Text } = Typography;

interface Props {
  installDir: string;
  onComplete: () => void;
  onCancel: () => void;
}

function Sign({ status }: { status: UninstallRow["status"] }) {
  const style = { fontSize: 16 };
  if (status === "running") return <LoadingOutlined spin style={{ ...style, color: "#10b981" }} />;
  if (status === "success") return <CheckCircleFilled style={{ ...style, color: "#52c41a" }} />;
  if (status === "failed") return <CloseCircleFilled style={{ ...style, color: "#ff4d4f" }} />;
  return <span style={{ ...style, color: "#d9d9d9" }}>○</span>;
}

export function UninstallView({ installDir, onComplete, onCancel }: Props) {
  const [keepData, setKeepData] = useState(true);
  const [running, setRunning] = useState(false);
  const [rows, setRows] = useState(initialRows);
  const [error, setError] = useState<string | null>(null);
  const [done, setDone] = useState(false);
  const dataDir = dataDirText(installDir, platform());

  const run = async () => {
    let current = setRow(setRow(initialRows(), "stop", "running"), "stop", "success");
    const show = (next: UninstallRow[]) => {
      current = next;
      setRows(next);
    };
    setRunning(true);
    setError(null);
    show(setRow(current, "files", "running"));
    try {
      await uninstallApi.runUninstall({ installDir, keepData });
      show(setRow(setRow(current, "files", "success"), "registry", "running"));
      await uninstallApi.cleanRegistry();
      show(setRow(setRow(current, "registry", "success"), "shortcut", "running"));
      await uninstallApi.removeShortcuts();
      setRows(setRow(current, "shortcut", "success"));
      setDone(true);
    } catch {
      setError("卸载失败");
      setRows(failRunning(current));
    }
    setRunning(false);
  };

  if (done) {
    return (
      <div className="centred-column">
        <Title level={3} style={{ color: "#52c41a" }}>
          卸载完成
        </Title>
        <Text type="secondary" style={{ marginBottom: 24 }}>
          Orbana 已从您的系统中移除。
        </Text>
        {keepData && (
          <Alert
            type="info"
            showIcon
            style={{ maxWidth: 400, marginBottom: 24, textAlign: "left" }}
            message="用户数据已保留"
            description={`数据目录位于: ${dataDir}`}
          />
        )}
        <Button type="primary" size="large" onClick={onComplete}>
          完成
        </Button>
      </div>
    );
  }

  const ready = !running && !error;
  return (
    <div>
      <Title level={3} style={{ marginBottom: 8 }}>
        卸载 Orbana
      </Title>
      <Text type="secondary" style={{ display: "block", marginBottom: 24 }}>
        安装位置：{installDir}
      </Text>
      {ready && (
        <div style={{ marginBottom: 24 }}>
          <Checkbox checked={keepData} onChange={(e) => setKeepData(e.target.checked)}>
            保留用户数据（配置、日志、数据库等）
          </Checkbox>
          <Text type="secondary" style={{ display: "block", marginLeft: 24, fontSize: 12 }}>
            勾选后将保留 {dataDir} 目录
          </Text>
        </div>
      )}
      {error && <Alert type="error" showIcon style={{ marginBottom: 20 }} message="卸载失败" description={error} />}
      {running && <Progress percent={uninstallPercent(rows)} status="active" style={{ marginBottom: 24 }} />}
      <div style={{ display: "flex", flexDirection: "column", gap: 12 }}>
        {rows.map((r) => (
          <div key={r.key} data-row={r.key} data-status={r.status} style={{ display: "flex", alignItems: "center", gap: 12 }}>
            <span style={{ width: 24, display: "inline-flex", justifyContent: "center" }}>
              <Sign status={r.status} />
            </span>
            <span>{r.message}</span>
          </div>
        ))}
      </div>
      <div style={{ display: "flex", justifyContent: "flex-end", gap: 12, marginTop: 24 }}>
        <Button disabled={running} onClick={onCancel}>
          取消
        </Button>
        {ready && (
          <Button type="primary" danger onClick={() => void run()}>
            开始卸载
          </Button>
        )}
        {error && !running && (
          <Button type="primary" onClick={onCancel}>
            关闭
          </Button>
        )}
      </div>
    </div>
  );
}
