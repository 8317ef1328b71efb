// A command's output as a terminal shows it: SGR colour and bold codes drawn
// (in colours readable in both schemes), every other escape sequence
// dropped, and a long output folded to its last lines until asked for all.
import { Fragment, useState } from "react";
import { grouped } from "./ui";

const COLOURS = ["black", "red", "green", "yellow", "blue", "magenta", "cyan", "white"];

interface Style {
  colour: string;
  bold: boolean;
}

export interface Span extends Style {
  text: string;
}

// CSI sequences (SGR among them), OSC strings, and any other escape left over.
// eslint-disable-next-line no-control-regex -- control characters are what it finds
const ESCAPES = /\x1b\[([0-?]*)[ -/]*([@-~])|\x1b\][^\x07\x1b]*(?:\x07|\x1b\\)?|\x1b[@-_]?/g;

function applySgr(style: Style, params: string): Style {
  const codes = params === "" ? [0] : params.split(";").map((p) => (p === "" ? 0 : Number(p)));
  let next = { ...style };
  for (let i = 0; i < codes.length; i++) {
    const c = codes[i];
    if (c === 0) next = { colour: "", bold: false };
    else if (c === 1) next.bold = true;
    else if (c === 22) next.bold = false;
    else if (c === 39) next.colour = "";
    else if ((c >= 30 && c <= 37) || (c >= 90 && c <= 97)) next.colour = COLOURS[c % 10];
    // 256-colour and true-colour forms: their arguments are skipped, the
    // text keeps the scheme's own colour.
    else if (c === 38 || c === 48) i += codes[i + 1] === 5 ? 2 : codes[i + 1] === 2 ? 4 : 1;
  }
  return next;
}

export function parseAnsi(text: string): Span[] {
  const spans: Span[] = [];
  let style: Style = { colour: "", bold: false };
  let last = 0;
  const push = (t: string) => {
    if (!t) return;
    const prev = spans[spans.length - 1];
    if (prev && prev.colour === style.colour && prev.bold === style.bold) prev.text += t;
    else spans.push({ text: t, ...style });
  };
  for (const m of text.matchAll(ESCAPES)) {
    push(text.slice(last, m.index));
    last = m.index + m[0].length;
    if (m[2] === "m") style = applySgr(style, m[1] ?? "");
  }
  push(text.slice(last));
  return spans;
}

// The spans cut at line ends: one list of spans per line.
export function ansiLines(text: string): Span[][] {
  const lines: Span[][] = [[]];
  for (const span of parseAnsi(text.replace(/\n$/, ""))) {
    span.text.split("\n").forEach((part, i) => {
      if (i > 0) lines.push([]);
      if (part) lines[lines.length - 1].push({ ...span, text: part });
    });
  }
  return lines;
}

function Line({ spans }: { spans: Span[] }) {
  return (
    <>
      {spans.map((s, i) => {
        const cls = [s.colour && `ansi-${s.colour}`, s.bold && "ansi-bold"].filter(Boolean).join(" ");
        return cls ? (
          <span key={i} className={cls}>
            {s.text}
          </span>
        ) : (
          s.text
        );
      })}
    </>
  );
}

export const TAIL_LINES = 20;

// The output, only its last TAIL_LINES lines while folded. The codes are
// read over the whole text, so a colour set above the cut still holds.
export function TerminalOutput({ text }: { text: string }) {
  const [all, setAll] = useState(false);
  const lines = ansiLines(text);
  const long = lines.length > TAIL_LINES;
  const shown = long && !all ? lines.slice(lines.length - TAIL_LINES) : lines;
  return (
    <div className="terminal" data-testid="tool-output">
      {long && (
        <button type="button" className="small" aria-expanded={all} onClick={() => setAll(!all)}>
          {all ? `只看最后 ${TAIL_LINES} 行` : `显示全部 ${grouped(lines.length)} 行（已省略前 ${grouped(lines.length - TAIL_LINES)} 行）`}
        </button>
      )}
      <pre>
        {shown.map((l, i) => (
          <Fragment key={i}>
            {i > 0 && "\n"}
            <Line spans={l} />
          </Fragment>
        ))}
      </pre>
    </div>
  );
}
