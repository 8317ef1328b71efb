import { useEffect, useRef, useState } from "react";
import { Alert, App as AntApp, Button, Card, Divider, Skeleton, Space, Table, Tag, Typography } from "antd";
import {
  FileTextOutlined,
  FolderOutlined,
  GlobalOutlined,
  PlayCircleOutlined,
  SettingOutlined,
  StopOutlined,
} from "@ant-design/icons";
import { appApi, installApi, launcherApi, serviceApi, type RunningAgentInstance } from "../bridge";
import { ProductMark } from "../components/ProductMark";
import { durationText } from "../logic/format";

const { Title, Text } = Typography;

export const REFRESH_MS = 5000;

const columns = [
  { title: "项目", dataIndex: "projectName", key: "projectName", width: 100, ellipsis: true },
  { title: "任务", dataIndex: "threadTitle", key: "threadTitle", width: 150, ellipsis: true },
  { title: "Agent", dataIndex: "agentName", key: "agentName", width: 120, ellipsis: true },
  {
    title: "运行时间",
    key: "runningDurationSeconds",
    width: 80,
    render: (_: unknown, r: RunningAgentInstance) => durationText(r.runningDurationSeconds),
  },
];

export function LauncherPanel() {
  const { message } = AntApp.useApp();
  const [status, setStatus] = useState("stopped");
  const [instances, setInstances] = useState<RunningAgentInstance[]>([]);
  const [busy, setBusy] = useState(false);
  const [installDir, setInstallDir] = useState("");
  const alive = useRef(true);

  const refresh = async () => {
    try {
      const s = await serviceApi.getStatus();
      if (alive.current) setStatus(s.status);
      const r = await serviceApi.getRunningAgents();
      if (alive.current) setInstances(r?.instances ?? []);
    } catch (err) {
      console.error("Failed to check status:", err);
      if (alive.current) setInstances([]);
    }
  };

  const lookUpInstallDir = async () => {
    try {
      const dir = await appApi.getInstallDir();
      if (dir) return setInstallDir(dir);
      const info = await installApi.checkInstalled();
      setInstallDir(info?.installDir ? info.installDir : "未知");
    } catch (err) {
      console.error("Failed to get install dir:", err);
      setInstallDir("未知");
    }
  };

  useEffect(() => {
    alive.current = true;
    void refresh();
    void lookUpInstallDir();
    const timer = setInterval(() => void refresh(), REFRESH_MS);
    return () => {
      alive.current = false;
      clearInterval(timer);
    };
  }, []);

  const start = async () => {
    setBusy(true);
    try {
      await serviceApi.start();
      await refresh();
    } catch (err) {
      console.error("Failed to start service:", err);
      message.error("启动服务失败");
    }
    setBusy(false);
  };

  const stop = async () => {
    setBusy(true);
    try {
      await serviceApi.stop();
      await refresh();
    } catch (err) {
      console.error("Failed to stop service:", err);
      message.error("停止服务失败");
    }
    setBusy(false);
  };

  const open = (op: () => Promise<unknown>, failure: string) => () => {
    op().catch((err) => console.error(failure, err));
  };

  const running = status === "running";
  const count = instances.length;
  return (
    <div style={{ padding: 24 }}>
      <div style={{ display: "flex", alignItems: "center", gap: 16, marginBottom: 16 }}>
        <ProductMark size={48} />
        <div>
          <Title level={3} style={{ margin: 0 }}>
            Orbana
          </Title>
          <Text type="secondary">多智能体协作平台</Text>
        </div>
      </div>
      <Divider />
      <Card size="small" style={{ marginBottom: 16 }} data-testid="service-card">
        {busy ? (
          <Skeleton active paragraph={{ rows: 1 }} />
        ) : (
          <div style={{ display: "flex", justifyContent: "space-between", alignItems: "center" }}>
            <div>
              <Text strong>服务状态：</Text>
              {running ? <Tag color="green">运行中</Tag> : <Tag>已停止</Tag>}
            </div>
            <Space>
              <Button icon={<GlobalOutlined />} disabled={!running} onClick={open(launcherApi.openConsole, "Failed to open console:")}>
                打开控制台
              </Button>
              {running ? (
                <Button danger icon={<StopOutlined />} disabled={count > 0} onClick={() => void stop()}>
                  停止服务
                </Button>
              ) : (
                <Button type="primary" icon={<PlayCircleOutlined />} onClick={() => void start()}>
                  启动服务
                </Button>
              )}
            </Space>
          </div>
        )}
      </Card>
      <Card size="small" title="正在运行的Agent实例" style={{ marginBottom: 16 }}>
        {count === 0 ? (
          <Text type="secondary">当前无Agent实例运行</Text>
        ) : (
          <>
            <Table rowKey="invocationId" size="small" columns={columns} dataSource={instances} pagination={false} />
            <Alert
              type="warning"
              showIcon
              style={{ marginTop: 8 }}
              message={`有${count}个Agent实例正在运行，请在Web控制台手动停止后才能停止服务`}
            />
          </>
        )}
      </Card>
      <Card size="small" title="快捷操作" style={{ marginBottom: 16 }}>
        <Space wrap>
          <Button icon={<SettingOutlined />} onClick={open(launcherApi.openConfig, "Failed to open config:")}>
            系统配置
          </Button>
          <Button icon={<FileTextOutlined />} onClick={open(launcherApi.openLogs, "Failed to open logs:")}>
            查看日志
          </Button>
          <Button icon={<FolderOutlined />} onClick={open(launcherApi.openDataDir, "Failed to open data dir:")}>
            数据目录
          </Button>
        </Space>
      </Card>
      <Card size="small" title="安装信息">
        <Text type="secondary">
          安装目录：<Text code data-testid="install-dir">{installDir}</Text>
        </Text>
      </Card>
    </div>
  );
}
