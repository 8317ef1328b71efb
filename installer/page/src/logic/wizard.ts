import type { DependencyInfo, InstallInfo } from "../bridge";

export type InstallType = "fresh" | "upgrade" | "reinstall";
export type StepNumber = 1 | 2 | 3 | 4;

/** The install configuration that the wizard steps fill. */
export interface InstallConfigDraft {
  installDir: string;
  createShortcut: boolean;
  keepData: boolean;
  dependencies: DependencyInfo[];
  database?: { type: string };
  serverPort?: number;
  configYaml?: string;
}

export function initialConfig(defaultInstallDir: string): InstallConfigDraft {
  return { installDir: defaultInstallDir, createShortcut: true, keepData: true, dependencies: [] };
}

const LABELS: Record<StepNumber, string> = { 1: "欢迎", 2: "目录选择", 3: "智能体检测", 4: "系统配置" };

export function sequence(type: InstallType): StepNumber[] {
  return type === "upgrade" ? [1, 3, 4] : [1, 2, 3, 4];
}

export function stepLabels(type: InstallType): string[] {
  return sequence(type).map((n) => LABELS[n]);
}

/** 1-based position of a step in the type's sequence (0 when it has none). */
export function position(type: InstallType, step: StepNumber): number {
  return sequence(type).indexOf(step) + 1;
}

export function nextStep(type: InstallType, step: StepNumber): StepNumber {
  if (step >= 4) return step;
  const seq = sequence(type);
  return seq[seq.indexOf(step) + 1] ?? step;
}

export function prevStep(type: InstallType, step: StepNumber): StepNumber {
  if (step <= 1) return step;
  const seq = sequence(type);
  const i = seq.indexOf(step);
  return i > 0 ? seq[i - 1] : step;
}

/** Whether "上一步" is offered on a step. */
export function hasBack(type: InstallType, step: StepNumber): boolean {
  return type === "upgrade" ? step === 4 : step > 1;
}

const BY_TYPE = <T,>(fresh: T, upgrade: T, reinstall: T) => (type: InstallType): T =>
  type === "upgrade" ? upgrade : type === "reinstall" ? reinstall : fresh;

export const startButtonText = BY_TYPE("开始安装", "开始升级", "开始重新安装");
export const installButtonText = BY_TYPE("安装", "升级", "重新安装");

/** Where start-up goes with the installation info, outside Launcher mode. */
export function hasInstalledCopy(info: InstallInfo | undefined): boolean {
  return !!info && info.installed === true && typeof info.installDir === "string" && info.installDir !== "";
}
