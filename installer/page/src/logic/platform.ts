// The platform the shell reports in window.__ORBANA__.platform. Windows keeps
// every rule the installer was first written for (drive letters, "\"); on
// Linux a folder is an absolute POSIX path and "/" separates its parts.

export interface PlatformInfo {
  os: string;
  defaultInstallDir: string;
  sep: string;
}

export const WINDOWS_PLATFORM: PlatformInfo = {
  os: "windows",
  defaultInstallDir: "C:\\Program Files\\Orbana",
  sep: "\\",
};

export function isWindows(p: PlatformInfo): boolean {
  return p.os === "windows";
}

/** Reads the shell's platform record; a missing or malformed one means Windows. */
export function platformFrom(raw: unknown): PlatformInfo {
  if (!raw || typeof raw !== "object") return WINDOWS_PLATFORM;
  const r = raw as Record<string, unknown>;
  const os = typeof r.os === "string" && r.os !== "" ? r.os : WINDOWS_PLATFORM.os;
  const windows = os === "windows";
  const fallback = windows ? WINDOWS_PLATFORM : { os, defaultInstallDir: "", sep: "/" };
  return {
    os,
    defaultInstallDir: typeof r.defaultInstallDir === "string" ? r.defaultInstallDir : fallback.defaultInstallDir,
    sep: typeof r.sep === "string" && r.sep !== "" ? r.sep : fallback.sep,
  };
}

/**
 * The `path` argument of get_disk_space for a directory text, or null when
 * the text names no drive (the free space then reads "未知"). Windows: the
 * drive letter and colon in upper case when the text, slashes turned into
 * backslashes, starts with "X:\". Linux: the whole text when it is absolute.
 */
export function diskQueryPath(installDir: string, p: PlatformInfo): string | null {
  if (installDir.trim() === "") return null;
  if (!isWindows(p)) return installDir.startsWith("/") ? installDir : null;
  const text = installDir.replace(/\//g, "\\");
  if (!/^[A-Za-z]:\\/.test(text)) return null;
  return text.slice(0, 2).toUpperCase();
}

/** The data folder of an install folder, as the uninstall texts show it. */
export function dataDirText(installDir: string, p: PlatformInfo): string {
  return `${installDir}${p.sep}data`;
}
