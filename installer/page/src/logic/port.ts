export const DEFAULT_PORT = 26305;

/**
 * The port field's text as `serverPort`: its leading decimal digits (a
 * leading minus allowed), or 26305 when that gives no number or 0. Values
 * outside 1–65535 are kept: the preview, which the backend refuses to
 * render for them, is where the page shows that.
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
