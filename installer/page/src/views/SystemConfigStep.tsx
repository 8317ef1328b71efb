import { useEffect, useRef, useState } from "react";
import { Alert, App as AntApp, Button, Input, Space, Spin } from "antd";
import { CheckCircleFilled, EditOutlined } from "@ant-design/icons";
import { installApi } from "../bridge";
import { CollapsibleSection } from "../components/CollapsibleSection";
import { effectivePort, parsePort } from "../logic/port";
import type { StepProps } from "./steps";

const SQLITE = { type: "sqlite" };

export function SystemConfigStep({ config, onConfigUpdate, installedVersion, installType, isUpgrade }: StepProps) {
  const { message } = AntApp.useApp();
  const [loadingExisting, setLoadingExisting] = useState(false);
  const [preview, setPreview] = useState("");
  const [editing, setEditing] = useState(false);
  const [editorError, setEditorError] = useState<string | null>(null);
  const [merged, setMerged] = useState(false);
  const [portText, setPortText] = useState(String(effectivePort(config.serverPort)));
  const editingRef = useRef(false);
  editingRef.current = editing;

  const installed = installedVersion?.installDir ?? "";
  const { installDir, serverPort, keepData } = config;
  const target = installDir || installed;
  // A reinstall that keeps the data carries the installed copy's
  // configuration along with it, into whichever folder: that is the one to
  // show and to start from, not the (possibly empty) new folder's.
  const source = installType === "reinstall" && keepData && installed ? installed : target;

  useEffect(() => {
    if (isUpgrade ? !installed : !installDir) return;
    const path = source;
    setLoadingExisting(true);
    installApi
      .readExistingConfig(path)
      .then((r) => {
        if (r?.success && Array.isArray(r.config)) {
          console.log("[SystemConfig] Loaded existing config from:", path);
          onConfigUpdate({ database: SQLITE, serverPort: r.config[0] });
          if (!isUpgrade) message.info("已加载该目录下的现有配置");
          setMerged(true);
        }
      })
      .catch((err) => console.error("[SystemConfig] Failed to load existing config:", err))
      .finally(() => setLoadingExisting(false));
  }, [isUpgrade, installedVersion, installDir, source]);

  const generate = () => {
    if (editingRef.current) return;
    installApi
      .generateConfigPreview({ installDir: target || undefined, database: SQLITE, serverPort: effectivePort(serverPort) })
      .then((r) => {
        if (r?.success && typeof r.yaml === "string" && r.yaml !== "") {
          setPreview(r.yaml);
          onConfigUpdate({ configYaml: r.yaml });
        } else {
          setPreview(`# 配置生成失败\n# 错误: ${r?.error ?? "返回格式错误"}`);
        }
      })
      .catch((err) => {
        console.error("[SystemConfig] Failed to generate config:", err);
        setPreview(`# 配置加载失败\n# 错误: ${err instanceof Error ? err.message : "未知错误"}`);
      });
  };

  useEffect(generate, [serverPort, installDir, installed]);

  // A port loaded from an existing configuration replaces what the field shows.
  useEffect(() => {
    if (parsePort(portText) !== effectivePort(serverPort)) setPortText(String(effectivePort(serverPort)));
  }, [serverPort]);

  const onPortChange = (text: string) => {
    setPortText(text);
    onConfigUpdate({ serverPort: parsePort(text) });
    setMerged(false);
  };

  const save = () => {
    if (preview.trim() === "") {
      setEditorError("配置不能为空");
      return;
    }
    setEditing(false);
    setEditorError(null);
    onConfigUpdate({ configYaml: preview });
    message.success("配置已更新");
  };

  const cancel = () => {
    setEditing(false);
    setEditorError(null);
    editingRef.current = false;
    generate();
  };

  if (loadingExisting) {
    return (
      <div className="centred-column">
        <Spin size="large" />
        <div style={{ marginTop: 16, color: "#666" }}>加载已有配置...</div>
      </div>
    );
  }

  const showMerged = isUpgrade && merged;
  return (
    <div>
      <h2 className="step-heading">系统配置</h2>
      <p className="step-intro">
        {isUpgrade ? "已加载现有配置，如需修改请直接调整" : "请配置 Orbana 运行所需的参数"}
        {showMerged && (
          <span style={{ marginLeft: 8, color: "#52c41a" }}>
            <CheckCircleFilled /> 配置已合并
          </span>
        )}
      </p>
      <CollapsibleSection title="数据库配置">
        <div style={{ background: "#e6f4ff", borderRadius: 6, padding: "12px 16px", color: "rgba(0,0,0,0.45)" }}>
          SQLite 数据库将自动创建在安装目录下：./data/sqlite/orbana.db
          <br />
          无需额外配置，首次安装时自动初始化数据库结构。
        </div>
      </CollapsibleSection>
      <CollapsibleSection title="服务配置">
        <div style={{ marginBottom: 8, fontWeight: 500 }}>服务端口</div>
        <Input
          aria-label="服务端口"
          inputMode="numeric"
          style={{ width: 200 }}
          placeholder="26305"
          value={portText}
          onChange={(e) => onPortChange(e.target.value)}
        />
        <div className="hint" style={{ marginTop: 4 }}>
          Web 控制台访问端口
        </div>
      </CollapsibleSection>
      <CollapsibleSection title="完整配置预览">
        <div style={{ display: "flex", justifyContent: "space-between", alignItems: "center", marginBottom: 8 }}>
          <span style={{ color: "#666" }}>
            {showMerged ? "升级时将自动合并您的配置与新模板（您的值优先）" : "以下是将生成的完整配置文件内容"}
          </span>
          {editing ? (
            <Space>
              <Button size="small" onClick={cancel}>
                取消
              </Button>
              <Button size="small" type="primary" onClick={save}>
                保存
              </Button>
            </Space>
          ) : (
            <Button size="small" icon={<EditOutlined />} onClick={() => setEditing(true)}>
              编辑
            </Button>
          )}
        </div>
        {editorError && <Alert type="error" message={editorError} style={{ marginBottom: 8 }} />}
        {editing ? (
          <Input.TextArea
            aria-label="配置内容"
            className="config-text"
            autoSize={{ minRows: 15, maxRows: 25 }}
            value={preview}
            onChange={(e) => {
              setPreview(e.target.value);
              setEditorError(null);
            }}
          />
        ) : (
          <pre className="config-text config-preview" data-testid="config-preview">
            {preview || "加载中..."}
          </pre>
        )}
      </CollapsibleSection>
    </div>
  );
}
