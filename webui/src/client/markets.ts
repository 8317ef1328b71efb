// Team-package markets (git repositories of packages) and syncing their
// packages into this server.
import { api } from "../api";
import type { BatchSyncResult, ImportResult, Market, MarketPackage, SyncPreview, TeamPackageVersion, UpdateCheckResult } from "../packages";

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
