// The page's only way to the installer: the global that the shell installs.
// Each operation invokes one command by its exact name and hands back the
// reply unchanged (the window operations hand back nothing); a failed
// command rejects with its error text.

import { platformFrom, type PlatformInfo } from "./logic/platform";

export interface OrbanaBridge {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (event: unknown) => void): Promise<() => void | Promise<void>>;
  platform?: unknown;
}

declare global {
  interface Window {
    __ORBANA__?: OrbanaBridge;
  }
}

export interface InstallInfo {
  installed: boolean;
  installDir: string | null;
  version: string | null;
  hasData: boolean | null;
}

export interface DiskSpaceInfo {
  free: number;
  total: number;
}

export interface DependencyInfo {
  key: string;
  name: string;
  installed: boolean;
  version: string | null;
}

export interface RunningAgentInstance {
  invocationId: string;
  agentName: string;
  projectName: string;
  threadTitle: string;
  startedAt: string;
  runningDurationSeconds: number;
}

function bridge(): OrbanaBridge {
  const b = window.__ORBANA__;
  if (!b) throw new Error("the installer bridge is not available");
  return b;
}

// Keys whose value is undefined are left out, as the JSON form would.
function invoke<T>(cmd: string, args?: Record<string, unknown>): Promise<T> {
  try {
    const payload = args && Object.fromEntries(Object.entries(args).filter(([, v]) => v !== undefined));
    return bridge().invoke(cmd, payload) as Promise<T>;
  } catch (err) {
    return Promise.reject(err);
  }
}

async function invokeVoid(cmd: string): Promise<void> {
  await invoke<unknown>(cmd);
}

export function platform(): PlatformInfo {
  return platformFrom(window.__ORBANA__?.platform);
}

/**
 * Subscribes to an event; the handler gets the event's payload. The returned
 * operation ends the subscription; a failure to end it is only logged.
 */
export async function listen(event: string, handler: (payload: unknown) => void): Promise<() => void> {
  const stop = await bridge().listen(event, (ev) => {
    const payload = ev && typeof ev === "object" && "payload" in ev ? (ev as { payload: unknown }).payload : ev;
    handler(payload);
  });
  return () => {
    Promise.resolve()
      .then(stop)
      .catch((err) => console.error(`Failed to stop listening to ${event}:`, err));
  };
}

export const installApi = {
  checkInstalled: () => invoke<InstallInfo>("check_installed"),
  selectDirectory: (defaultPath: string) => invoke<string | null>("select_directory", { defaultPath }),
  getDiskSpace: (path: string) => invoke<DiskSpaceInfo>("get_disk_space", { path }),
  generateConfigPreview: (rec: { installDir?: string; database?: { type: string }; serverPort?: number }) =>
    invoke<{ success: boolean; yaml?: string; error?: string }>("generate_config_preview", {
      installDir: rec.installDir,
      database: rec.database,
      serverPort: rec.serverPort,
    }),
  readExistingConfig: (installDir: string) =>
    invoke<{ success: boolean; config?: number[]; error?: string }>("read_existing_config", { installDir }),
  startInstallation: (config: object) =>
    invoke<{ success: boolean; dbChanges?: unknown[] }>("start_installation", { config }),
};

export const serviceApi = {
  start: () => invoke<{ success: boolean }>("start_service"),
  stop: () => invoke<{ success: boolean }>("stop_service"),
  getStatus: () => invoke<{ status: string }>("get_service_status"),
  getRunningAgents: () => invoke<{ instances?: RunningAgentInstance[] | null }>("get_running_agents"),
};

export const dependencyApi = {
  install: (key: string) => invoke<{ success: boolean }>("install_dependency", { key }),
  checkAll: () => invoke<DependencyInfo[]>("check_all_dependencies"),
};

export const launcherApi = {
  openLogs: () => invoke<null>("open_logs"),
  openDataDir: () => invoke<null>("open_data_dir"),
  openConfig: () => invoke<null>("open_config"),
  openConsole: () => invoke<null>("open_console"),
};

export const uninstallApi = {
  runUninstall: (rec: { installDir: string; keepData: boolean }) =>
    invoke<{ success: boolean }>("run_uninstall", rec),
  cleanRegistry: () => invoke<{ success: boolean }>("clean_registry"),
  removeShortcuts: () => invoke<{ success: boolean }>("remove_shortcuts"),
};

export const windowApi = {
  minimize: () => invokeVoid("window_minimize"),
  maximize: () => invokeVoid("window_maximize"),
  close: () => invokeVoid("window_close"),
};

export const appApi = {
  isLauncherMode: () => invoke<boolean>("is_launcher_mode"),
  getInstallDir: () => invoke<string | null>("get_install_dir"),
  getVersion: () => invoke<string>("get_version"),
};
