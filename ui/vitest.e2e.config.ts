import { defineConfig } from "vitest/config";

// End-to-end tests: the real program in headless mode, driven through Chromium.
export default defineConfig({
  test: {
    environment: "node",
    include: ["e2e/**/*.e2e.ts"],
    // Files run side by side (each has its own program, folders and browser) as many at once
    // as VORN_E2E_WORKERS says; one at a time by default, as the machine may be shared.
    fileParallelism: true,
    maxWorkers: Math.max(1, Number(process.env.VORN_E2E_WORKERS ?? 1) || 1),
    testTimeout: 60_000,
    hookTimeout: 60_000,
  },
});
