import { useEffect, useState } from "react";
import { Alert, Button, Checkbox, Input, Space } from "antd";
import { FolderOpenOutlined } from "@ant-design/icons";
import { installApi, platform } from "../bridge";
import { freeSpaceText } from "../logic/format";
import { diskQueryPath } from "../logic/platform";
import type { StepProps } from "./steps";

export function DirectoryStep({ config, onConfigUpdate, onValidationChange, installedVersion, installType }: StepProps) {
  const [freeSpace, setFreeSpace] = useState(0);
  const [changed, setChanged] = useState(false);
  const installed = installedVersion?.installDir ?? "";
  const reinstall = installType === "reinstall";
  const { installDir } = config;

  // The installed copy's folder comes back whenever the page is shown.
  useEffect(() => {
    if (installed) {
      onConfigUpdate({ installDir: installed });
      setChanged(false);
    }
  }, [installed]);

  useEffect(() => {
    if (reinstall && installed) setChanged(installDir !== installed);
  }, [installDir, installed, reinstall]);

  useEffect(() => {
    const path = diskQueryPath(installDir, platform());
    if (path === null) {
      setFreeSpace(0);
      onValidationChange(true);
      return;
    }
    installApi
      .getDiskSpace(path)
      .then((r) => setFreeSpace(r?.free ?? 0))
      .catch(() => setFreeSpace(0))
      .finally(() => onValidationChange(true));
  }, [installDir]);

  const browse = async () => {
    try {
      const chosen = await installApi.selectDirectory(installDir);
      if (chosen) onConfigUpdate({ installDir: chosen });
    } catch (err) {
      console.error("Failed to select directory:", err);
    }
  };

  return (
    <div>
      <h2 className="step-heading">选择安装位置</h2>
      <p className="step-intro">请选择 Orbana 的安装目录</p>
      {reinstall && installed && (
        <Alert
          type="info"
          showIcon
          style={{ marginBottom: 20 }}
          message={`原安装路径：${installed}`}
          description={changed ? "您选择了新的安装目录，原目录的程序文件将被删除。" : "保持原目录将覆盖安装程序文件。"}
        />
      )}
      <div style={{ marginBottom: 8, fontWeight: 500 }}>安装目录</div>
      <Space.Compact style={{ width: "100%" }}>
        <Input
          aria-label="安装目录"
          value={installDir}
          onChange={(e) => onConfigUpdate({ installDir: e.target.value })}
        />
        <Button icon={<FolderOpenOutlined />} onClick={browse}>
          浏览...
        </Button>
      </Space.Compact>
      <div className="hint" style={{ marginTop: 6, marginBottom: 20 }}>
        目录不存在时将自动创建
      </div>
      {reinstall && (
        <div style={{ marginBottom: 20 }}>
          <Checkbox checked={config.keepData} onChange={(e) => onConfigUpdate({ keepData: e.target.checked })}>
            保留用户数据（数据库、配置、日志等）
          </Checkbox>
          <div className="hint" style={{ marginLeft: 24, marginTop: 4 }}>
            {changed ? "数据将从原目录迁移到新目录" : "将保留现有 data 目录中的所有用户数据"}
          </div>
        </div>
      )}
      <div style={{ display: "flex", gap: 32, color: "#666" }}>
        <span>所需空间：约 500 MB</span>
        <span data-testid="free-space">可用空间：{freeSpaceText(freeSpace)}</span>
      </div>
    </div>
  );
}
