/// <reference types="vitest/config" />
import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";
import { fileURLToPath } from "node:url";
import { quietTabStrips } from "./build-plugins/quietTabStrips";

export default defineConfig({
  plugins: [quietTabStrips(), react(), tailwindcss()],
  resolve: {
    alias: {
      "@fonts": fileURLToPath(new URL("./node_modules/geist/dist/fonts", import.meta.url)),
    },
  },
  // Plain ASCII scripts: one character beyond Latin-1 anywhere in a script makes the web
  // view keep that whole script's text at two bytes a character.
  esbuild: { charset: "ascii" },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    // The native side embeds every file of dist: the entry script, the chunks the
    // panels, the terminal and the highlighter load on first use, one sheet, fonts, the icon.
    assetsInlineLimit: 0,
    // The preload helper would need an inline script, which the page's policy refuses.
    modulePreload: false,
    cssCodeSplit: false,
    chunkSizeWarningLimit: 4096,
    rollupOptions: {
      // Only the entry is named index-*: the native side admits that one script by its hash.
      output: { chunkFileNames: "assets/chunk-[name]-[hash].js" },
    },
  },
  test: {
    environment: "happy-dom",
    include: ["tests/**/*.test.{ts,tsx}"],
    restoreMocks: true,
  },
});
