const GIB = 1024 * 1024 * 1024;

/** Free space after "可用空间：": "未知" for 0, else GiB with one decimal and " GB". */
export function freeSpaceText(bytes: number): string {
  if (!bytes) return "未知";
  return `${(bytes / GIB).toFixed(1)} GB`;
}

/** A running agent's age: "<1分钟", "N分钟" or "H小时M分钟". */
export function durationText(seconds: number): string {
  const m = Math.floor(seconds / 60);
  if (m < 1) return "<1分钟";
  if (m < 60) return `${m}分钟`;
  return `${Math.floor(m / 60)}小时${m % 60}分钟`;
}

/** A finished step's duration after "耗时：", from millisecond times. */
export function elapsedText(startMs: number, endMs: number): string {
  return `${((endMs - startMs) / 1000).toFixed(1)}s`;
}
