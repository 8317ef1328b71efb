// Syntax highlighting for code blocks, loaded on demand. The highlighter's
// tree becomes React elements, never HTML text.
import type { ReactNode } from "react";
import { createLowlight } from "lowlight";
import type { Element, ElementContent, RootContent } from "hast";
import bash from "highlight.js/lib/languages/bash";
import c from "highlight.js/lib/languages/c";
import cpp from "highlight.js/lib/languages/cpp";
import css from "highlight.js/lib/languages/css";
import diff from "highlight.js/lib/languages/diff";
import go from "highlight.js/lib/languages/go";
import java from "highlight.js/lib/languages/java";
import javascript from "highlight.js/lib/languages/javascript";
import json from "highlight.js/lib/languages/json";
import markdown from "highlight.js/lib/languages/markdown";
import python from "highlight.js/lib/languages/python";
import rust from "highlight.js/lib/languages/rust";
import sql from "highlight.js/lib/languages/sql";
import typescript from "highlight.js/lib/languages/typescript";
import xml from "highlight.js/lib/languages/xml";
import yaml from "highlight.js/lib/languages/yaml";

// The languages agents write most; others show as plain text.
const lowlight = createLowlight({ bash, c, cpp, css, diff, go, java, javascript, json, markdown, python, rust, sql, typescript, xml, yaml });
lowlight.registerAlias({ bash: ["sh", "shell", "zsh"], cpp: ["cc", "c++", "hpp", "cxx"], javascript: ["js", "jsx", "mjs"], typescript: ["ts", "tsx"], xml: ["html", "svg"], yaml: ["yml"], python: ["py"], rust: ["rs"] });

function toReact(nodes: (RootContent | ElementContent)[], key: string): ReactNode[] {
  return nodes.map((n, i) => {
    const k = `${key}.${i}`;
    if (n.type === "text") return n.value;
    if (n.type !== "element") return null;
    const el = n as Element;
    const cls = el.properties?.className;
    return (
      <span key={k} className={Array.isArray(cls) ? cls.join(" ") : undefined}>
        {toReact(el.children, k)}
      </span>
    );
  });
}

export interface Highlighter {
  // The code as highlighted elements; plain text for a language it does not know.
  highlight(code: string, language: string): ReactNode;
}

export const highlighter: Highlighter = {
  highlight(code, language) {
    const lang = language.toLowerCase();
    if (!lowlight.registered(lang)) return code;
    return toReact(lowlight.highlight(lang, code).children, "h");
  },
};
