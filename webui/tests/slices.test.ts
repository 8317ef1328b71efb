// A long reply cut into pieces: nothing lost, code blocks whole, pieces near
// their size.
import { test } from "node:test";
import assert from "node:assert/strict";
import { splitPieces } from "../src/slices.js";

test("pieces join to the text, cut at line ends, keep fenced code whole and prefer blank lines", () => {
  const line = (n: number) => `Line ${n} ${"x".repeat(20)}\n`;
  const plain = Array.from({ length: 200 }, (_, n) => line(n)).join("");
  const code = "```js\n" + Array.from({ length: 40 }, (_, n) => `let v${n} = ${n};\n`).join("") + "```\n";
  const mixed = plain.slice(0, 900) + "\n" + code + "\n" + plain.slice(900);
  const cases: [string, string, number][] = [
    ["short", "one line", 100],
    ["plain lines", plain, 500],
    ["a fence across the cut", mixed, 500],
    ["one line longer than a piece", "y".repeat(2000), 500],
  ];
  for (const [name, text, size] of cases) {
    const pieces = splitPieces(text, size);
    assert.equal(pieces.join(""), text, name);
    for (const p of pieces.slice(0, -1)) assert.ok(p.endsWith("\n") || p === text, `${name}: a piece ends mid-line`);
    for (const p of pieces) assert.equal((p.match(/```/g) ?? []).length % 2, 0, `${name}: a fence is split`);
  }
  const plainPieces = splitPieces(plain, 500);
  assert.ok(plainPieces.length >= Math.floor(plain.length / 500), `${plainPieces.length} pieces`);
  assert.ok(plainPieces.every((p) => p.length <= 500));
  // A blank line in the second half of a piece is where it ends.
  const para = "a".repeat(300) + "\n\n" + "b".repeat(150) + "\n" + "c".repeat(300);
  assert.equal(splitPieces(para, 470)[0], "a".repeat(300) + "\n\n");
});
