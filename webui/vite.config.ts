import { defineConfig } from "vite";

// The page is built into ../web, which the server serves: assets under
// /assets, the favicons from public/, index.html for every other path.
export default defineConfig({
  base: "/",
  esbuild: { jsx: "automatic" },
  build: {
    outDir: "../web",
    emptyOutDir: true,
    assetsDir: "assets",
  },
});
