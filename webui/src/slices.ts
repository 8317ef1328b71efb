// A long text cut into pieces that each render on their own in one short
// task: cuts fall at line ends outside fenced code, at a blank line where one
// lies in the second half of a piece, so a code block or a paragraph is
// seldom split. A piece runs past `size` only where no such line end comes
// sooner (a long code block, a line longer than a piece).
export function splitPieces(text: string, size: number): string[] {
  // Every line end outside a fence, and whether it ends a blank line.
  const cuts: number[] = [];
  const blank: boolean[] = [];
  let fenced = false;
  for (let pos = 0; pos < text.length; ) {
    const nl = text.indexOf("\n", pos);
    const end = nl < 0 ? text.length : nl + 1;
    if (text.startsWith("```", pos)) fenced = !fenced;
    if (!fenced && nl >= 0 && end < text.length) {
      cuts.push(end);
      blank.push(end - pos === 1);
    }
    pos = end;
  }
  const out: string[] = [];
  let start = 0;
  let i = 0;
  while (text.length - start > size) {
    while (i < cuts.length && cuts[i] <= start) i++;
    let best = -1;
    let bestBlank = -1;
    let j = i;
    for (; j < cuts.length && cuts[j] <= start + size; j++) {
      best = cuts[j];
      if (blank[j] && cuts[j] >= start + size / 2) bestBlank = cuts[j];
    }
    const cut = bestBlank > 0 ? bestBlank : best > 0 ? best : j < cuts.length ? cuts[j] : text.length;
    out.push(text.slice(start, cut));
    start = cut;
  }
  if (start < text.length || out.length === 0) out.push(text.slice(start));
  return out;
}
