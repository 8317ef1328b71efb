// Code as people expect to read it: highlighted by language, with a copy
// button, and file edits as a diff of old and new text.
import { useEffect, useState } from "react";
import type { Highlighter } from "./highlight";
import { diffLines } from "diff";

// The highlighter and its grammars are most of its weight: they load with
// the first code block shown, and the code shows plain until then.
let loaded: Highlighter | null = null;
let loading: Promise<Highlighter | null> | null = null;

const RETRY_MS = 500;
const RELOADED_KEY = "orbana.reloadedForChunk";
const RELOAD_GUARD_MS = 60_000;

// A tab opened before an upgrade asks for a chunk the server no longer
// has. One retry covers a passing network fault; then the page reloads to
// get the new build's names, at most once a minute so a chunk that stays
// missing cannot reload the page in a loop (the code then stays plain).
async function loadHighlighter(): Promise<Highlighter | null> {
  for (let attempt = 0; ; attempt++) {
    try {
      return (await import("./highlight")).highlighter;
    } catch {
      if (attempt === 0) {
        await new Promise((r) => setTimeout(r, RETRY_MS));
        continue;
      }
      const last = Number(sessionStorage.getItem(RELOADED_KEY) ?? 0);
      if (!(Date.now() - last < RELOAD_GUARD_MS)) {
        sessionStorage.setItem(RELOADED_KEY, String(Date.now()));
        location.reload();
      }
      return null;
    }
  }
}

function useHighlighter(): Highlighter | null {
  const [h, setH] = useState(loaded);
  useEffect(() => {
    if (h) return;
    let live = true;
    loading ??= loadHighlighter().then((m) => (loaded = m));
    void loading.then((x) => live && x && setH(x));
    return () => {
      live = false;
    };
  }, [h]);
  return h;
}

export function Highlighted({ code, language }: { code: string; language: string }) {
  const h = useHighlighter();
  return <>{h && language ? h.highlight(code, language) : code}</>;
}

export function CopyButton({ text }: { text: string }) {
  const [done, setDone] = useState(false);
  return (
    <button
      type="button"
      className="small copy"
      aria-label="复制代码"
      onClick={() => {
        void navigator.clipboard?.writeText(text).then(() => {
          setDone(true);
          setTimeout(() => setDone(false), 1500);
        });
      }}
    >
      {done ? "已复制" : "复制"}
    </button>
  );
}

export function CodeBlock({ code, language }: { code: string; language: string }) {
  return (
    <div className="code-block" data-testid="code-block">
      <div className="code-head">
        <span className="muted">{language}</span>
        <CopyButton text={code} />
      </div>
      {/* A long line scrolls sideways: the keyboard reaches it too. */}
      <pre className="hljs" tabIndex={0}>
        <code>
          <Highlighted code={code} language={language} />
        </code>
      </pre>
    </div>
  );
}

interface Change {
  oldText: string;
  newText: string;
}

// The file edits a tool call makes, when it is one of the editing tools.
export function fileEdits(toolName: string | undefined, input: Record<string, unknown> | undefined): { path: string; changes: Change[] } | null {
  if (!input) return null;
  const s = (v: unknown) => (typeof v === "string" ? v : "");
  const path = s(input.file_path) || s(input.filePath) || s(input.path);
  switch (toolName) {
    case "Edit":
      return { path, changes: [{ oldText: s(input.old_string), newText: s(input.new_string) }] };
    case "MultiEdit":
      return {
        path,
        changes: (Array.isArray(input.edits) ? (input.edits as Record<string, unknown>[]) : []).map((e) => ({ oldText: s(e.old_string), newText: s(e.new_string) })),
      };
    case "Write":
      return { path, changes: [{ oldText: "", newText: s(input.content) }] };
    default:
      return null;
  }
}

// How many lines the changes add and remove, as the diff shows them.
export function editCounts(changes: Change[]): { added: number; removed: number } {
  let added = 0;
  let removed = 0;
  for (const c of changes) {
    for (const part of diffLines(c.oldText, c.newText)) {
      const n = part.value.replace(/\n$/, "").split("\n").length;
      if (part.added) added += n;
      else if (part.removed) removed += n;
    }
  }
  return { added, removed };
}

export function DiffView({ path, changes }: { path: string; changes: Change[] }) {
  return (
    <div className="diff" data-testid="diff">
      <div className="diff-path mono">{path}</div>
      {changes.map((c, i) => (
        <pre key={i} className="diff-hunk">
          {diffLines(c.oldText, c.newText).flatMap((part, j) =>
            part.value
              .replace(/\n$/, "")
              .split("\n")
              .map((line, k) => (
                <div key={`${j}-${k}`} className={part.added ? "diff-add" : part.removed ? "diff-del" : "diff-same"}>
                  {part.added ? "+ " : part.removed ? "- " : "  "}
                  {line}
                </div>
              )),
          )}
        </pre>
      ))}
    </div>
  );
}
