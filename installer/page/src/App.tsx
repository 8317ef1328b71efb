import { useCallback, useEffect, useRef, useState } from "react";
import { Button, Spin } from "antd";
import { appApi, installApi, platform, windowApi, type InstallInfo } from "./bridge";
import { WindowFrame } from "./components/WindowFrame";
import {
  hasBack,
  hasInstalledCopy,
  initialConfig,
  installButtonText,
  nextStep,
  position,
  prevStep,
  startButtonText,
  stepLabels,
  type InstallConfigDraft,
  type InstallType,
  type StepNumber,
} from "./logic/wizard";
import { AgentCheckStep } from "./views/AgentCheckStep";
import { CompleteView } from "./views/CompleteView";
import { DirectoryStep } from "./views/DirectoryStep";
import { InstallingView } from "./views/InstallingView";
import { LauncherPanel } from "./views/LauncherPanel";
import { SelectActionView } from "./views/SelectActionView";
import { SystemConfigStep } from "./views/SystemConfigStep";
import { UninstallView } from "./views/UninstallView";
import { WelcomeStep } from "./views/WelcomeStep";

type View = "checking" | "launcher" | "select-action" | "uninstall" | "install" | "installing" | "complete";

const closeWindow = () => {
  windowApi.close().catch((err) => console.error("Failed to close:", err));
};

export function App() {
  const [view, setView] = useState<View>("checking");
  const [step, setStep] = useState<StepNumber>(1);
  const [info, setInfo] = useState<InstallInfo | undefined>(undefined);
  const [installType, setInstallType] = useState<InstallType>("fresh");
  const [config, setConfig] = useState<InstallConfigDraft>(() => initialConfig(platform().defaultInstallDir));
  const [dirValid, setDirValid] = useState(true);

  const onConfigUpdate = useCallback((patch: Partial<InstallConfigDraft>) => setConfig((c) => ({ ...c, ...patch })), []);

  useEffect(() => {
    void (async () => {
      try {
        if (await appApi.isLauncherMode()) {
          await installApi.checkInstalled();
          setView("launcher");
          return;
        }
        const reply = await installApi.checkInstalled();
        setInfo(reply);
        if (hasInstalledCopy(reply)) {
          onConfigUpdate({ installDir: reply.installDir as string, keepData: true });
          setView("select-action");
          return;
        }
        setView("install");
      } catch {
        setView("install");
      }
    })();
  }, [onConfigUpdate]);

  const choose = (type: InstallType) => () => {
    setInstallType(type);
    onConfigUpdate({ ...(info?.installDir ? { installDir: info.installDir } : {}), keepData: true });
    setView("install");
    setStep(1);
  };

  // Validity reports count only while the directory step is shown, also
  // when a disk query answers after the step was left.
  const stepRef = useRef(step);
  stepRef.current = step;
  const onValidationChange = useCallback((valid: boolean) => {
    if (stepRef.current === 2) setDirValid(valid);
  }, []);

  if (view === "checking") {
    return (
      <div className="checking">
        <Spin size="large" />
        <div>检测安装环境...</div>
      </div>
    );
  }

  const installedDir = info?.installDir ?? "";
  switch (view) {
    case "launcher":
      return (
        <WindowFrame title="Orbana" hideSteps>
          <LauncherPanel />
        </WindowFrame>
      );
    case "select-action":
      return (
        <WindowFrame title="Orbana Setup" hideSteps>
          <SelectActionView
            installDir={installedDir}
            version={info?.version}
            onUpgrade={choose("upgrade")}
            onReinstall={choose("reinstall")}
            onUninstall={() => setView("uninstall")}
            onCancel={closeWindow}
          />
        </WindowFrame>
      );
    case "uninstall":
      return (
        <WindowFrame title="Orbana Setup" hideSteps>
          <UninstallView installDir={installedDir} onComplete={closeWindow} onCancel={() => setView("select-action")} />
        </WindowFrame>
      );
    case "installing":
      return (
        <WindowFrame title="Orbana Setup" hideSteps>
          <InstallingView
            config={config}
            installType={installType}
            oldInstallDir={installedDir}
            onComplete={() => setView("complete")}
          />
        </WindowFrame>
      );
    case "complete":
      return (
        <WindowFrame title="Orbana Setup" hideSteps>
          <CompleteView config={config} installType={installType} />
        </WindowFrame>
      );
  }

  const stepProps = {
    config,
    onConfigUpdate,
    onValidationChange,
    installedVersion: info,
    installType,
    isUpgrade: installType === "upgrade",
  };
  const forward = () => setStep((s) => nextStep(installType, s));
  return (
    <WindowFrame title="Orbana Setup" stepLabels={stepLabels(installType)} currentStep={position(installType, step)}>
      <div style={{ flex: 1 }}>
        {step === 1 && <WelcomeStep isUpgrade={installType === "upgrade"} installedVersion={info} />}
        {step === 2 && <DirectoryStep {...stepProps} />}
        {step === 3 && <AgentCheckStep onConfigUpdate={onConfigUpdate} />}
        {step === 4 && <SystemConfigStep {...stepProps} />}
      </div>
      <div className="footer-buttons">
        {hasBack(installType, step) && <Button onClick={() => setStep((s) => prevStep(installType, s))}>上一步</Button>}
        {step === 1 && (
          <Button type="primary" onClick={forward}>
            {startButtonText(installType)}
          </Button>
        )}
        {step === 2 && dirValid && (
          <Button type="primary" onClick={forward}>
            下一步
          </Button>
        )}
        {step === 3 && (
          <Button type="primary" onClick={forward}>
            下一步
          </Button>
        )}
        {step === 4 && (
          <Button type="primary" onClick={() => setView("installing")}>
            {installButtonText(installType)}
          </Button>
        )}
      </div>
    </WindowFrame>
  );
}
