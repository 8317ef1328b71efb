export const DEFAULT_PORT = 26305;

/**
 * The port field's text as `serverPort`: its leading decimal digits (a
 * leading minus allowed), or 26305 when that gives no number or 0. Values
 * outside 1–65535 are kept, so that the page can say what is wrong.
 */
export function parsePort(text: string): number {
  const m = /^\s*(-?\d+)/.exec(text);
  const n = m ? Number.parseInt(m[1], 10) : Number.NaN;
  return Number.isNaN(n) || n === 0 ? DEFAULT_PORT : n;
}

/** `serverPort` as it is sent: 26305 when unset or 0. */
export function effectivePort(port: number | undefined): number {
  return port ? port : DEFAULT_PORT;
}

/** Whether an installation can run with this port (unset means the default). */
export function portInRange(port: number | undefined): boolean {
  const p = effectivePort(port);
  return Number.isInteger(p) && p >= 1 && p <= 65535;
}

export const PORT_RANGE_TEXT = "端口范围为 1-65535";
