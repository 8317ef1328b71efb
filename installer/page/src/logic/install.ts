import { effectivePort } from "./port";
import type { InstallConfigDraft, InstallType } from "./wizard";

export interface StepEntry {
  key: string;
  label: string;
  description: string;
}

const e = (key: string, label: string, description: string): StepEntry => ({ key, label, description });

const FRESH: StepEntry[] = [
  e("prepare", "准备安装", "检查磁盘空间"),
  e("copy", "复制文件", "复制应用程序文件到安装目录"),
  e("launcher", "复制 Launcher", "复制启动器程序"),
  e("dbcheck", "检测数据库变更", "检查数据库初始化脚本"),
  e("migration", "数据库初始化", "执行数据库初始化脚本"),
  e("config", "生成配置文件", "创建默认配置文件"),
  e("shortcut", "创建快捷方式", "创建桌面和开始菜单快捷方式"),
  e("registry", "写入注册表", "注册安装信息到系统"),
];

const UPGRADE: StepEntry[] = [
  e("prepare", "准备升级", "检查磁盘空间，停止运行中的进程"),
  e("copy", "复制新版本", "复制新版本程序文件到安装目录"),
  e("launcher", "复制 Launcher", "复制启动器程序"),
  e("dbcheck", "检测数据库变更", "检查是否需要执行数据库迁移"),
  e("migration", "数据库迁移", "执行 SQLite 数据库迁移脚本"),
  e("config", "生成配置文件", "合并用户配置与模板配置"),
  e("shortcut", "创建快捷方式", "创建桌面和开始菜单快捷方式"),
  e("registry", "写入注册表", "注册安装信息到系统"),
];

const REINSTALL: StepEntry[] = [
  e("prepare", "准备重新安装", "检查磁盘空间，停止运行中的进程"),
  e("uninstall", "卸载旧版本", "删除旧目录程序文件和快捷方式"),
  e("migratedata", "迁移数据", "将旧目录 data 迁移到新目录（如保留数据）"),
  e("copy", "复制新版本", "复制新版本程序文件到安装目录"),
  e("launcher", "复制 Launcher", "复制启动器程序"),
  e("dbcheck", "检测数据库变更", "检查数据库迁移需求"),
  e("migration", "数据库迁移", "执行数据库迁移（保留数据时执行差异迁移）"),
  e("config", "生成配置文件", "创建配置文件（保留数据时合并配置）"),
  e("shortcut", "创建快捷方式", "创建桌面和开始菜单快捷方式"),
  e("registry", "写入注册表", "注册安装信息到系统"),
];

export function stepList(type: string): StepEntry[] {
  return type === "upgrade" ? UPGRADE : type === "reinstall" ? REINSTALL : FRESH;
}

/** The `config` argument of start_installation. */
export interface StartInstallationConfig {
  installDir: string;
  installMode: "install" | "upgrade" | "reinstall";
  installType: string;
  oldInstallDir?: string;
  keepData: boolean;
  database: { type: string };
  serverPort: number;
  createShortcut: boolean;
  newVersion: string;
  configYaml?: string;
}

export function buildInstallConfig(
  config: InstallConfigDraft,
  installType: InstallType,
  oldInstallDir: string,
  version: string,
): StartInstallationConfig {
  const out: StartInstallationConfig = {
    installDir: config.installDir,
    installMode: installType === "upgrade" ? "upgrade" : installType === "reinstall" ? "reinstall" : "install",
    installType,
    keepData: config.keepData,
    database: config.database ?? { type: "sqlite" },
    serverPort: effectivePort(config.serverPort),
    createShortcut: config.createShortcut,
    newVersion: version,
  };
  if (installType === "reinstall") out.oldInstallDir = oldInstallDir;
  if (config.configYaml !== undefined) out.configYaml = config.configYaml;
  return out;
}

export interface InstallProgress {
  step: string;
  status: string;
  progress?: number;
  message?: string;
  details?: string;
}

export interface StepRow {
  step: string;
  label: string;
  status: string;
  progress: number;
  message?: string;
  details?: string;
  startTime?: number;
  endTime?: number;
}

export interface ProgressState {
  rows: StepRow[];
  eventLog: string[];
  complete: boolean;
  starting: boolean;
}

export function initialProgress(type: string): ProgressState {
  return {
    rows: stepList(type).map((s) => ({ step: s.key, label: s.label, status: "pending", progress: 0 })),
    eventLog: [],
    complete: false,
    starting: true,
  };
}

/** Applies one "install-progress" event at time `now` (ms). */
export function applyProgress(state: ProgressState, ev: InstallProgress, now: number): ProgressState {
  const running = ev.status === "running";
  const rows = state.rows.map((r) => {
    if (r.step !== ev.step) return r;
    return {
      ...r,
      status: ev.status,
      progress: ev.progress ?? 0,
      message: ev.message,
      details: ev.details,
      endTime: running ? undefined : now,
      startTime: r.startTime ?? (running ? now : undefined),
    };
  });
  const done = ev.status === "success" && ev.step === "registry";
  return {
    rows,
    eventLog: [...state.eventLog, `${ev.step}:${ev.status}`],
    complete: done ? true : state.complete,
    starting: done ? false : state.starting,
  };
}

/** Rows done, and the overall per cent rounded to a whole number. */
export function overall(rows: StepRow[]): { done: number; total: number; percent: number } {
  const done = rows.filter((r) => r.status === "success").length;
  return { done, total: rows.length, percent: rows.length ? Math.round((done * 100) / rows.length) : 0 };
}

/** Reads an event payload; null when it is not a usable InstallProgress. */
export function progressFrom(raw: unknown): InstallProgress | null {
  if (!raw || typeof raw !== "object") return null;
  const r = raw as Record<string, unknown>;
  if (typeof r.step !== "string" || typeof r.status !== "string") return null;
  return {
    step: r.step,
    status: r.status,
    progress: typeof r.progress === "number" ? r.progress : undefined,
    message: typeof r.message === "string" ? r.message : undefined,
    details: typeof r.details === "string" ? r.details : undefined,
  };
}
