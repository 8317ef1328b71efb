import { Button, Result } from "antd";
import { windowApi } from "../bridge";
import type { InstallConfigDraft, InstallType } from "../logic/wizard";

export function CompleteView({ config, installType = "fresh" }: { config: InstallConfigDraft; installType?: InstallType }) {
  const title = installType === "upgrade" ? "升级完成" : installType === "reinstall" ? "重新安装完成" : "安装完成";
  return (
    <div className="centred-column">
      <Result
        status="success"
        title={title}
        subTitle="Orbana 已成功安装到您的计算机"
        extra={
          <Button type="primary" onClick={() => windowApi.close().catch(() => undefined)}>
            关闭安装程序
          </Button>
        }
      />
      <div style={{ fontSize: 13, color: "rgba(0,0,0,0.45)" }}>安装位置: {config.installDir}</div>
    </div>
  );
}
