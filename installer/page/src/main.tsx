import { createRoot } from "react-dom/client";
import { App as AntApp, ConfigProvider } from "antd";
import zhCN from "antd/locale/zh_CN";
import { App } from "./App";
import "./style.css";

createRoot(document.getElementById("root")!).render(
  // Button texts stay as written: the kit would otherwise space out two-character labels.
  <ConfigProvider locale={zhCN} theme={{ token: { colorPrimary: "#10b981" } }} button={{ autoInsertSpace: false }}>
    <AntApp style={{ height: "100%" }}>
      <App />
    </AntApp>
  </ConfigProvider>,
);
