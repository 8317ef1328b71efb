import { Button, Card, Popconfirm, Typography } from "antd";
import { DeleteOutlined } from "@ant-design/icons";

const { Title, Text } = Typography;

interface Props {
  installDir: string;
  version?: string | null;
  onUpgrade: () => void;
  onReinstall: () => void;
  onUninstall: () => void;
  onCancel: () => void;
}

export function SelectActionView({ installDir, version, onUpgrade, onReinstall, onUninstall, onCancel }: Props) {
  return (
    <div className="centred-column">
      <Title level={3} style={{ fontSize: 22, color: "#333", marginBottom: 8 }}>
        Orbana 已安装
      </Title>
      <Text type="secondary" style={{ fontSize: 14, marginBottom: 24 }}>
        检测到 Orbana 已安装。请选择下一步操作。
      </Text>
      <Text type="secondary" style={{ fontSize: 13, marginBottom: 32 }}>
        安装位置：<span className="code-box">{installDir}</span>
        {version ? <span style={{ marginLeft: 16 }}>版本：{version}</span> : null}
      </Text>
      <div style={{ display: "flex", flexDirection: "column", gap: 16, width: "100%", maxWidth: 400 }}>
        <Card hoverable style={{ cursor: "pointer" }} onClick={onUpgrade} data-testid="card-upgrade">
          <Title level={4} style={{ marginBottom: 8 }}>
            升级
          </Title>
          <Text type="secondary">升级到新版本，保留现有数据和配置</Text>
        </Card>
        <Card hoverable style={{ cursor: "pointer", borderColor: "#faad14" }} onClick={onReinstall} data-testid="card-reinstall">
          <Title level={4} style={{ marginBottom: 8, color: "#faad14" }}>
            重新安装
          </Title>
          <Text type="secondary">更改安装位置或覆盖安装（可选保留数据）</Text>
        </Card>
        <Card hoverable style={{ cursor: "pointer", borderColor: "#ff4d4f" }} data-testid="card-uninstall">
          <Popconfirm
            title="确认卸载"
            description="卸载将删除程序文件，可选择保留用户数据。是否继续？"
            okText="确认卸载"
            cancelText="取消"
            okButtonProps={{ danger: true }}
            placement="top"
            onConfirm={onUninstall}
          >
            <div style={{ display: "flex", justifyContent: "center", alignItems: "center", gap: 8 }}>
              <DeleteOutlined style={{ color: "#ff4d4f" }} />
              <Title level={4} style={{ margin: 0, color: "#ff4d4f" }}>
                卸载
              </Title>
            </div>
          </Popconfirm>
          <Text type="secondary" style={{ display: "block", marginTop: 8 }}>
            移除 Orbana 程序
          </Text>
        </Card>
      </div>
      <Button size="large" block style={{ marginTop: 24, maxWidth: 400 }} onClick={onCancel}>
        取消
      </Button>
    </div>
  );
}
