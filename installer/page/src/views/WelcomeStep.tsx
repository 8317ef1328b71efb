import type { InstallInfo } from "../bridge";
import { ProductMark } from "../components/ProductMark";

const heading = { fontSize: 24, color: "#333", marginBottom: 12 } as const;
const para = { color: "#666", lineHeight: 2 } as const;

export function WelcomeStep({ isUpgrade, installedVersion }: { isUpgrade: boolean; installedVersion?: InstallInfo }) {
  const dir = installedVersion?.installDir;
  return (
    <div className="centred-column">
      <div style={{ marginBottom: 20 }}>
        <ProductMark size={80} />
      </div>
      {isUpgrade ? (
        <>
          <h2 style={heading}>检测到已安装的 Orbana</h2>
          <p style={{ ...para, marginBottom: 20 }}>
            安装位置：{dir ? <span className="code-box">{dir}</span> : "（未找到安装位置）"}
          </p>
          <p style={{ ...para, marginBottom: 40 }}>
            本向导将帮助您完成：
            <br />· 检测并安装运行依赖
            <br />· 升级 Orbana 核心程序
            <br />· 保留现有配置和数据
          </p>
        </>
      ) : (
        <>
          <h2 style={heading}>欢迎使用 Orbana 多智能体协作平台</h2>
          <p style={{ ...para, marginBottom: 40 }}>
            本向导将帮助您完成：
            <br />· 安装 Orbana 核心程序
            <br />· 检测并安装运行依赖
            <br />· 配置数据库连接
          </p>
        </>
      )}
    </div>
  );
}
