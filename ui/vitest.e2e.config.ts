import { defineConfig } from "vitest/config";
import { BaseSequencer, type TestSpecification } from "vitest/node";

// Files that wait longest (on a real agent program, or on many steps), started first so that
// the others run beside them rather than after them.
const longestFirst = ["realAgents", "mainRoad", "room", "workbench", "resume"];
const rank = (spec: TestSpecification) => {
  const i = longestFirst.findIndex((name) => spec.moduleId.endsWith(`/${name}.e2e.ts`));
  return i < 0 ? longestFirst.length : i;
};

class LongestFirst extends BaseSequencer {
  async sort(files: TestSpecification[]): Promise<TestSpecification[]> {
    return [...(await super.sort(files))].sort((a, b) => rank(a) - rank(b));
  }
}

// End-to-end tests: the real program in headless mode, driven through Chromium.
export default defineConfig({
  test: {
    environment: "node",
    include: ["e2e/**/*.e2e.ts"],
    // Files run side by side (each has its own program, folders and browser) as many at once
    // as VORN_E2E_WORKERS says; one at a time by default, as the machine may be shared.
    fileParallelism: true,
    maxWorkers: Math.max(1, Number(process.env.VORN_E2E_WORKERS ?? 1) || 1),
    sequence: { sequencer: LongestFirst },
    testTimeout: 60_000,
    hookTimeout: 60_000,
  },
});
