// The shared golden file of envelopes and the blocks they must give
// (tests/golden/stream_blocks.json), through the page's merge: a run the page
// watched stream holds the blocks the server builds and stores for it. The
// server's block builder reads the same file.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { applyEvent, initialState } from "../src/merge.js";
import { readEvent, type ContentBlock } from "../src/wire.js";

interface GoldenCase {
  name: string;
  envelopes: unknown[];
  blocks: Record<string, unknown>[];
}
const golden = JSON.parse(readFileSync(new URL("../../../tests/golden/stream_blocks.json", import.meta.url), "utf8")) as {
  threadId: string;
  invocationId: string;
  cases: GoldenCase[];
};

// A block as the server writes it in JSON: the fields it leaves out when
// empty, false or zero are left out here too.
function stored(b: ContentBlock): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const [k, v] of Object.entries(b)) {
    const empty =
      v === undefined ||
      v === null ||
      v === "" ||
      v === false ||
      (v === 0 && (k === "startedAt" || k === "completedAt")) ||
      (Array.isArray(v) && v.length === 0) ||
      (k === "input" && typeof v === "object" && Object.keys(v as object).length === 0);
    if (!empty) out[k] = v;
  }
  return out;
}

for (const c of golden.cases) {
  test(`golden: ${c.name}`, () => {
    let s = initialState(golden.threadId);
    for (const e of c.envelopes) {
      const ev = readEvent(JSON.stringify(e));
      assert.ok(ev, `the page does not read ${JSON.stringify(e)}`);
      s = applyEvent(s, ev);
    }
    assert.equal(s.runs.length, 1);
    assert.equal(s.runs[0].invocationId, golden.invocationId);
    assert.deepEqual(s.runs[0].blocks.map(stored), c.blocks);
  });
}
