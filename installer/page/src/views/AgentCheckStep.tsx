import { useEffect, useState } from "react";
import { App as AntApp, Button, Spin, Table, Tag } from "antd";
import { dependencyApi, type DependencyInfo } from "../bridge";
import type { StepProps } from "./steps";

export function AgentCheckStep({ onConfigUpdate }: Pick<StepProps, "onConfigUpdate">) {
  const { message } = AntApp.useApp();
  const [deps, setDeps] = useState<DependencyInfo[]>([]);
  const [loading, setLoading] = useState(true);
  const [installing, setInstalling] = useState<string | null>(null);

  const probeAll = async () => {
    setLoading(true);
    try {
      const list = await dependencyApi.checkAll();
      setDeps(list);
      onConfigUpdate({ dependencies: list });
    } catch (err) {
      console.error("Failed to check dependencies:", err);
    } finally {
      setLoading(false);
    }
  };

  useEffect(() => {
    void probeAll();
  }, []);

  const install = async (key: string) => {
    setInstalling(key);
    try {
      await dependencyApi.install(key);
      message.success(`${key} 安装成功`);
      await probeAll();
    } catch {
      message.error(`${key} 安装失败`);
    } finally {
      setInstalling(null);
    }
  };

  const columns = [
    { title: "名称", dataIndex: "name", key: "name" },
    {
      title: "状态",
      key: "status",
      render: (_: unknown, d: DependencyInfo) =>
        d.installed ? <Tag color="green">已安装</Tag> : <Tag color="red">未安装</Tag>,
    },
    { title: "版本", key: "version", render: (_: unknown, d: DependencyInfo) => (d.version ? d.version : "-") },
    {
      title: "操作",
      key: "action",
      render: (_: unknown, d: DependencyInfo) =>
        d.installed ? (
          <Tag color="green">✓</Tag>
        ) : (
          <Button size="small" loading={installing === d.key} onClick={() => void install(d.key)}>
            安装
          </Button>
        ),
    },
  ];

  return (
    <div>
      <h2 className="step-heading">智能体检测</h2>
      <p className="step-intro">检查运行所需的依赖环境</p>
      <Spin spinning={loading}>
        <Table rowKey="key" columns={columns} dataSource={deps} pagination={false} size="middle" />
      </Spin>
      <div style={{ marginTop: 16 }}>
        <Button onClick={() => void probeAll()}>重新检查</Button>
      </div>
      <p className="hint" style={{ marginTop: 12 }}>
        部分依赖为可选组件，即使未安装也可继续
      </p>
    </div>
  );
}
