import type { InstallInfo } from "../bridge";
import type { InstallConfigDraft, InstallType } from "../logic/wizard";

/** What App hands every wizard step. */
export interface StepProps {
  config: InstallConfigDraft;
  onConfigUpdate: (patch: Partial<InstallConfigDraft>) => void;
  onValidationChange: (valid: boolean) => void;
  installedVersion?: InstallInfo;
  installType: InstallType;
  isUpgrade: boolean;
}
