import { defineConfig } from "vitest/config";

// The shell embeds whatever dist/ holds, and the page's policy allows only
// its own script (by hash) and styles: one document, one script and one
// style sheet, no split chunks, no module-preload helper, no emitted files.
export default defineConfig({
  base: "/",
  publicDir: false,
  esbuild: { jsx: "automatic" },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsDir: "assets",
    cssCodeSplit: false,
    modulePreload: false,
    assetsInlineLimit: 0,
    chunkSizeWarningLimit: 2048,
    rollupOptions: {
      output: { inlineDynamicImports: true },
      // antd marks its modules "use client"; the directive means nothing in a bundle.
      onwarn(warning, warn) {
        if (warning.code !== "MODULE_LEVEL_DIRECTIVE") warn(warning);
      },
    },
  },
  test: {
    include: ["tests/**/*.test.ts"],
    environment: "node",
  },
});
