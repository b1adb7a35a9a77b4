import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { resetBridgeForTests } from "../src/bridge";
import { agentSource } from "../src/terminal/sources";
import { agentInfo, fakeNative, HOLD, settle } from "./fakeNative";
import type { AgentEntry } from "../src/stores/agents";

beforeEach(() => resetBridgeForTests());
afterEach(() => resetBridgeForTests());

describe("typing into an agent", () => {
  it("keeps one write in flight and sends what was typed meanwhile after it, in order", async () => {
    const t = fakeNative({ write_pty: () => HOLD });
    const src = agentSource({ info: agentInfo("a1"), live: true, epoch: 1 } as unknown as AgentEntry);
    for (const ch of "hello") src.input(ch);
    await settle();
    const writes = () => t.invokes("write_pty").map((m) => m.args.data);
    expect(writes()).toEqual(["h"]);
    t.resolve(t.invokes("write_pty")[0].id, null);
    await settle();
    await settle();
    expect(writes()).toEqual(["h", "ello"]);
    src.input("!");
    t.fail(t.invokes("write_pty")[1].id, "Agent not found");
    await settle();
    await settle();
    expect(writes()).toEqual(["h", "ello", "!"]);
  });
});
