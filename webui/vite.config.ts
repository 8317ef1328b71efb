import { defineConfig, type Plugin } from "vite";
import fs from "node:fs";
import path from "node:path";
import zlib from "node:zlib";

// Every text file of the built page gets a Brotli and a gzip copy beside it
// (".br", ".gz"), at the highest levels: the server sends one of those to a
// browser that accepts it instead of compressing on each request.
function precompress(outDir: string): Plugin {
  const TEXT = /\.(js|mjs|css|html|svg|json|txt|map)$/;
  const walk = (dir: string): string[] =>
    fs.readdirSync(dir, { withFileTypes: true }).flatMap((e) => (e.isDirectory() ? walk(path.join(dir, e.name)) : [path.join(dir, e.name)]));
  return {
    name: "precompress",
    apply: "build",
    closeBundle() {
      for (const file of walk(outDir).filter((f) => TEXT.test(f))) {
        const data = fs.readFileSync(file);
        fs.writeFileSync(`${file}.gz`, zlib.gzipSync(data, { level: 9 }));
        fs.writeFileSync(
          `${file}.br`,
          zlib.brotliCompressSync(data, {
            params: { [zlib.constants.BROTLI_PARAM_QUALITY]: 11, [zlib.constants.BROTLI_PARAM_SIZE_HINT]: data.length },
          }),
        );
      }
    },
  };
}

const outDir = path.resolve(__dirname, "../web");

// The page is built into ../web, which the server serves: assets under
// /assets, the favicons from public/, index.html for every other path.
export default defineConfig({
  base: "/",
  esbuild: { jsx: "automatic" },
  plugins: [precompress(outDir)],
  build: {
    outDir,
    emptyOutDir: true,
    assetsDir: "assets",
  },
});
