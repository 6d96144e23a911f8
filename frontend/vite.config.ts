import { defineConfig } from "vitest/config";

// The build output is embedded into the program, so names are fixed (no content hashes):
// the server maps URL paths straight to embedded files, and the page is never cached
// across builds. The bundle is one script and one style sheet, loaded from the same origin
// (the pages are served under a strict Content-Security-Policy without inline code).
export default defineConfig({
  base: "/",
  build: {
    target: "es2022",
    modulePreload: false,
    cssCodeSplit: false,
    assetsInlineLimit: 0,
    sourcemap: false,
    rollupOptions: {
      output: {
        entryFileNames: "assets/[name].js",
        chunkFileNames: "assets/[name].js",
        assetFileNames: "assets/[name][extname]",
      },
    },
  },
  test: {
    environment: "node",
    include: ["src/**/*.test.ts"],
    // ctest runs vitest beside the C++ tests on every core: a file's first test, which also
    // pays for loading its modules, took over the 5 s default on a loaded machine.
    testTimeout: 30000,
  },
});
