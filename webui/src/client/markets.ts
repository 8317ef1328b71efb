// Team-package markets (git repositories of packages) and syncing their
// packages into this server.
import { api } from "../api";
import type { AssetKey } from "../packages";
import type { ImportResult } from "./packages";

export interface Market {
  id: string;
  name: string;
  url: string;
  branch: string;
  enabled: boolean;
  autoUpdate: boolean;
  checkInterval: string;
  lastSyncedAt: string | null;
  lastError: string;
  createdAt: string;
}

export interface MarketPackage {
  name: string;
  version: string;
  description: string;
  marketId: string;
  marketName: string;
  repository: string;
  source: string;
  localVersion: string;
  localStatus: "new" | "update" | "latest" | string;
  lastImportedAt?: string;
}

export interface RemotePackage {
  name: string;
  version: string;
  description: string;
}

export interface TeamPackageVersion {
  id: string;
  workflowId: string;
  name: string;
  version: string;
  description: string;
  lastSyncedAt?: string;
}

export interface UpdateCheckResult {
  needUpdate: { local: TeamPackageVersion; remote: RemotePackage }[];
  newPackages: RemotePackage[];
  removed: string[];
}

export interface SyncPreview {
  packageName: string;
  version: string;
  description: string;
  workflow: { name: string; description: string; exists: boolean };
  roles: { name: string; role: string; description: string; assets: string[]; exists: boolean }[];
  assets: Record<AssetKey, { name: string; description: string; exists: boolean }[]>;
  conflictCount: number;
}

export interface BatchSyncResult {
  results: { name: string; data: ImportResult | null; error: string | null }[];
  successCount: number;
  failedCount: number;
}

export interface List<T> {
  data: T[] | null;
  total: number;
}

export interface MarketInput {
  name: string;
  url: string;
  branch?: string;
}

export interface PackageRef {
  packageName: string;
  marketId: string;
}

export const markets = {
  list: (signal?: AbortSignal) => api<List<Market>>("GET", "/markets", undefined, signal),
  defaultConfig: (signal?: AbortSignal) => api<{ name: string; url: string; branch: string }>("GET", "/markets/default", undefined, signal),
  addDefault: () => api("POST", "/markets/default"),
  add: (body: MarketInput) => api("POST", "/markets", body),
  update: (id: string, change: { enabled?: boolean; autoUpdate?: boolean }) => api("PUT", `/markets/${id}`, change),
  refresh: (id: string) => api<{ plugins: number }>("POST", `/markets/${id}/refresh`),
  remove: (id: string) => api("DELETE", `/markets/${id}`),
  // Every market's packages; `fresh` asks the server to fetch the markets again.
  packages: (fresh: boolean, signal?: AbortSignal) =>
    api<List<MarketPackage>>("GET", `/markets/packages${fresh ? "?forceRefresh=true" : ""}`, undefined, signal),
};

export const teamPackageSync = {
  sync: (ref: PackageRef) => api<ImportResult>("POST", "/team-package-sync/sync", ref),
  syncBatch: (packages: { name: string; marketId: string }[]) => api<BatchSyncResult>("POST", "/team-package-sync/sync-batch", { packages }),
  preview: (ref: PackageRef) => api<SyncPreview>("POST", "/team-package-sync/preview", ref),
  localVersions: (signal?: AbortSignal) => api<List<TeamPackageVersion>>("GET", "/team-package-sync/local-versions", undefined, signal),
  checkUpdate: () => api<UpdateCheckResult>("GET", "/team-package-sync/check-update"),
};
