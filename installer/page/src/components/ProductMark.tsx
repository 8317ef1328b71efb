const CORNERS: [number, number][] = [
  [16, 6],
  [24, 10.5],
  [24, 21.5],
  [16, 26],
  [8, 21.5],
  [8, 10.5],
];

/** The Orbana logo on its 32 × 32 grid, drawn at `size` px. */
export function ProductMark({ size }: { size: number }) {
  const hexagon = CORNERS.map(([x, y]) => `${x},${y}`).join(" ");
  return (
    <svg width={size} height={size} viewBox="0 0 32 32" aria-label="Orbana" role="img" data-testid="product-mark">
      <defs>
        <linearGradient id="orbanaGrad" x1="0" y1="0" x2="1" y2="1">
          <stop offset="0" stopColor="#10b981" />
          <stop offset="1" stopColor="#3b82f6" />
        </linearGradient>
      </defs>
      <rect x="2" y="2" width="28" height="28" rx="6" ry="6" fill="#0f172a" />
      <polygon points={hexagon} fill="none" stroke="#10b981" strokeWidth="1.2" strokeOpacity="0.35" strokeLinejoin="round" />
      {CORNERS.map(([x, y], i) => (
        <line key={`s${i}`} x1={x} y1={y} x2="16" y2="16" stroke="#10b981" strokeWidth="0.8" strokeOpacity="0.35" />
      ))}
      {CORNERS.map(([x, y], i) => (
        <circle key={`d${i}`} cx={x} cy={y} r="1.8" fill="url(#orbanaGrad)" />
      ))}
      <circle cx="16" cy="16" r="3" fill="url(#orbanaGrad)" />
      {CORNERS.map(([x, y], i) => (
        <circle key={`h${i}`} cx={x} cy={y} r="0.7" fill="#ffffff" fillOpacity="0.3" />
      ))}
      <circle cx="16" cy="16" r="1.2" fill="#ffffff" fillOpacity="0.4" />
    </svg>
  );
}
