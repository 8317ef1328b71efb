// Team and asset packages: a zip exported from this server, and one
// uploaded, previewed and imported with a choice per item.
import { api } from "../api";
import { downloadZip, uploadPackage, type AssetKey, type AssetWord } from "../packages";
import type { Team } from "./teams";

export interface PreviewItem {
  name: string;
  exists: boolean;
}

export interface TeamPackagePreview {
  workflow: PreviewItem;
  roles: (PreviewItem & { localId?: string })[];
  assets: Record<AssetKey, PreviewItem[]>;
}

export interface AssetPackagePreview {
  assets: Record<AssetKey, PreviewItem[]>;
}

export interface AssetAction {
  assetType: AssetWord;
  name: string;
  action: string;
}

export interface TeamPackageImportConfirm {
  mode: string;
  workflowAction: string;
  roleActions: { name: string; action: string }[];
  assetActions: AssetAction[];
}

export interface ImportDetail {
  assetType: string;
  name: string;
  id?: string;
  status: string;
  message?: string;
}

export interface ImportResult {
  success: number;
  skipped: number;
  failed: number;
  details: ImportDetail[];
}

export type PackageKind = "team" | "asset";

export interface Named {
  id: string;
  name: string;
}

const base = (kind: PackageKind) => (kind === "team" ? "/team-packages" : "/asset-packages");

export const packages = {
  // Each resolves to the file name the download was saved under.
  exportTeam: (team: Team) => downloadZip(`${base("team")}/export`, { workflowId: team.id }, `team-${team.name}.zip`),
  exportAssets: (ids: Record<string, string[]>) => downloadZip(`${base("asset")}/export`, ids, "asset.zip"),
  preview: (kind: PackageKind, file: File) => uploadPackage<TeamPackagePreview | AssetPackagePreview>(`${base(kind)}/import`, file),
  import: (kind: PackageKind, file: File, confirm: TeamPackageImportConfirm | { mode: string; assetActions: AssetAction[] }) =>
    uploadPackage<ImportResult>(`${base(kind)}/import/confirm`, file, confirm),
  // One kind's catalogue assets for choosing; one large page serves here.
  assetNames: async (key: AssetKey, signal?: AbortSignal) =>
    (await api<{ data: Named[] | null }>("GET", `/${key}?page=1&page_size=500&pageSize=500`, undefined, signal)).data ?? [],
};
