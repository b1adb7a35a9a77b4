import { defineConfig } from "vitest/config";

// End-to-end tests: the real program in headless mode, driven through Chromium.
export default defineConfig({
  test: {
    environment: "node",
    include: ["e2e/**/*.e2e.ts"],
    // One program and one browser at a time: the machine may be shared.
    fileParallelism: false,
    testTimeout: 60_000,
    hookTimeout: 60_000,
  },
});
