import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { resetBridgeForTests } from "../src/bridge";
import { startAgent } from "../src/agentCommands";
import { missingProgram, useAgentKinds } from "../src/stores/agentKinds";
import { useAgents } from "../src/stores/agents";
import { usePreferences } from "../src/stores/preferences";
import { defaultPreferences } from "../src/api/preferences";
import { fakeNative, HOLD } from "./fakeNative";

beforeEach(() => {
  resetBridgeForTests();
  useAgents.setState({ agents: {}, order: [], selectedId: null, pending: {}, failures: [], workspaces: [] });
  usePreferences.setState({ prefs: defaultPreferences(), loaded: true, error: null });
  useAgentKinds.setState({ installed: null });
});
afterEach(() => resetBridgeForTests());

describe("agent kinds whose program is not installed", () => {
  it("are refused before anything is created, with how to install them", async () => {
    const t = fakeNative({ get_available_agent_types: () => ["ClaudeCode"], reserve_agent_name: () => HOLD });
    // Before the answer every kind is offered.
    expect(missingProgram("Codex")).toBeNull();
    await useAgentKinds.getState().load();

    startAgent("Codex", "/repo");
    expect(t.invokes("reserve_agent_name")).toHaveLength(0);
    expect(t.invokes("spawn_agent")).toHaveLength(0);
    const [failure] = useAgents.getState().failures;
    expect(failure).toMatchObject({ name: "Codex", workspace: "/repo" });
    expect(failure.error).toBe("Codex is not installed. Install it with “npm install -g @openai/codex”, so that “codex” is on PATH.");

    startAgent("ClaudeCode", "/repo");
    expect(t.invokes("reserve_agent_name")).toHaveLength(1);
  });

  it("are told apart per kind", () => {
    const cases: [string[] | null, string, boolean][] = [
      [null, "KimiCode", false],
      [["ClaudeCode", "Codex"], "KimiCode", true],
      [["ClaudeCode", "Codex"], "Codex", false],
      [[], "ClaudeCode", true],
    ];
    for (const [installed, kind, missing] of cases)
      expect(missingProgram(kind as never, installed as never) !== null, `${kind} with ${JSON.stringify(installed)}`).toBe(missing);
  });
});
