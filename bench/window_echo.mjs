#!/usr/bin/env node
// A keystroke's echo in the desktop window: the page posts write_pty as the interface does,
// and the time until the "agent-output" event holding the echoed key reaches the page is
// taken in the page. Against the same echoing program in a bare pseudo-terminal (served by
// vorn_echo_bench --serve-bare), in alternating pairs in one run: first quiet, then with
// eight other agents printing (eight bare flooders beside the bare terminal). The flooders
// of the side not being measured are paused.
//
//   xvfb-run -a dbus-run-session -- node bench/window_echo.mjs [pairs]      (default: 200)
//
// VORN_BIN (default build/vorn) and VORN_ECHO_BENCH (default build/bench/vorn_echo_bench)
// choose the programs; build with -DVORN_BUILD_BENCH=ON. Needs WebKitWebDriver.
// CPU: the vorn process and its web processes over the timed keys, against the bare side's
// process; /proc counts in ticks, so per-key sums read coarse.
import { spawn } from "node:child_process";
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { createInterface } from "node:readline";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { cpuSeconds, median, min } from "./proc.mjs";
import { driverBin, openWindow, profileEnv, settle, waitFor } from "./window_driver.mjs";

const root = resolve(dirname(fileURLToPath(import.meta.url)), "..");
const pairs = Number(process.argv[2] ?? 200);
const vornBin = resolve(process.env.VORN_BIN ?? join(root, "build", "vorn"));
const echoBench = resolve(process.env.VORN_ECHO_BENCH ?? join(root, "build", "bench", "vorn_echo_bench"));
const flooders = 8;

if (!process.env.DISPLAY) {
  console.error("no DISPLAY: run under xvfb-run -a dbus-run-session --");
  process.exit(2);
}
for (const bin of [vornBin, echoBench, driverBin]) {
  if (!existsSync(bin)) {
    console.error(`missing ${bin}`);
    process.exit(2);
  }
}

const dir = mkdtempSync(join(tmpdir(), "vorn-window-echo-"));
const env = profileEnv(dir, { VORN_BENCH_PIDS: join(dir, "pids") });
mkdirSync(join(dir, "pids"));
// The agent program: the echo benchmark itself, in the role its instruction names.
writeFileSync(join(dir, "bin", "claude"), `#!/bin/sh\nexec '${echoBench}' "$@"\n`);
chmodSync(join(dir, "bin", "claude"), 0o755);

// The bare side: one command per line, one answer per line.
const bare = spawn(echoBench, ["--serve-bare"], { stdio: ["pipe", "pipe", "inherit"] });
const bareLines = createInterface({ input: bare.stdout })[Symbol.asyncIterator]();
async function bareSay(command) {
  bare.stdin.write(`${command}\n`);
  const { value } = await bareLines.next();
  return value;
}

const win = await openWindow(vornBin, env);
let nextId = 800000;
const post = (cmd, args) =>
  win.run(`window.webkit.messageHandlers.vorn.postMessage(${JSON.stringify(JSON.stringify({ kind: "invoke", id: nextId++, cmd, args }))});`);

try {
  // The page hands each echo to the waiting key; the page ignores answers it did not ask for.
  await win.run(
    "const b = window.__vornBridge; const r = b.receive; const e = (window.__echo = { waiting: null });" +
      "b.receive = (f) => { const w = e.waiting; if (w) for (const m of f.kind === 'batch' ? f.messages : [f]) {" +
      " if (m.kind === 'event' && m.event === 'agent-output' && m.payload.agent_id === w.agent && m.payload.data.includes(w.key)) {" +
      " e.waiting = null; w.done(performance.now() - w.t0); break; } } r(f); };",
  );
  for (let i = 0; i < flooders; i++) {
    await post("spawn_agent", { instruction: "vorn-bench-flood", name: `Flood ${i + 1}`, agentType: "claude", agentId: `flood-${i + 1}` });
  }
  await waitFor("the flooders", () => readdirSync(join(dir, "pids")).length >= flooders);
  const floodPids = readdirSync(join(dir, "pids")).map((n) => Number(n.slice("flood.".length)));
  const setVornFlood = (on) => floodPids.forEach((p) => process.kill(p, on ? "SIGCONT" : "SIGSTOP"));
  setVornFlood(false);
  await post("spawn_agent", { instruction: "vorn-bench-echo", name: "Echo", agentType: "claude", agentId: "echo-agent" });
  await settle(1000);
  await post("set_selected_agent", { agentId: "echo-agent" });

  const keyScript =
    "const [agent, key, data, id, done] = arguments; const t0 = performance.now();" +
    "window.__echo.waiting = { agent, key, t0, done };" +
    "window.webkit.messageHandlers.vorn.postMessage(JSON.stringify({ kind: 'invoke', id, cmd: 'write_pty', args: { agentId: agent, data } }));";
  let k = 0;
  const keyOf = () => String.fromCharCode(97 + (k++ % 26));
  const vornKey = async () => {
    const key = keyOf();
    const ms = await win.runAsync(keyScript, ["echo-agent", key, key, nextId++]);
    if (typeof ms !== "number") throw new Error(`no echo in the page: ${JSON.stringify(ms)}`);
    return ms;
  };
  const bareKey = async () => Number(await bareSay("key"));
  // The programs are up once they answer; these keys are not counted.
  for (let i = 0; i < 5; i++) {
    await vornKey();
    await bareKey();
  }

  const windowCpu = () => [win.pid, ...win.web()].reduce((a, p) => a + cpuSeconds(p), 0);
  async function measure(flood) {
    const r = { vorn: [], bare: [], vornCpu: 0, bareCpu: 0 };
    const ours = async () => {
      if (flood) setVornFlood(true);
      await settle(15);
      const c0 = windowCpu();
      r.vorn.push(await vornKey());
      r.vornCpu += windowCpu() - c0;
      if (flood) setVornFlood(false);
    };
    const reference = async () => {
      if (flood) await bareSay("flood on");
      await settle(15);
      const c0 = cpuSeconds(bare.pid);
      r.bare.push(await bareKey());
      r.bareCpu += cpuSeconds(bare.pid) - c0;
      if (flood) await bareSay("flood off");
    };
    for (let i = 0; i < pairs; i++) {
      if (i % 2 === 0) {
        await ours();
        await reference();
      } else {
        await reference();
        await ours();
      }
    }
    return r;
  }
  const p90 = (xs) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor(xs.length * 0.9))];
  const show = (title, r) => {
    console.log(`${title}  (${r.vorn.length} pairs)`);
    const row = (label, xs, cpu) =>
      console.log(
        `  ${label.padEnd(34)} echo median ${median(xs).toFixed(3).padStart(7)} ms  p90 ${p90(xs).toFixed(3).padStart(7)} ms  min ${min(xs).toFixed(3).padStart(7)} ms   cpu ${cpu.toFixed(3)} s`,
      );
    row("vorn window (vorn + web processes)", r.vorn, r.vornCpu);
    row("bare pseudo-terminal", r.bare, r.bareCpu);
    console.log(`  difference window - bare: median ${(median(r.vorn) - median(r.bare)).toFixed(3)} ms  min ${(min(r.vorn) - min(r.bare)).toFixed(3)} ms`);
  };
  console.log(`vorn: ${vornBin}`);
  show("keystroke echo in the window, quiet", await measure(false));
  show(`keystroke echo in the window, ${flooders} other agents printing`, await measure(true));
} finally {
  await bareSay("quit").catch(() => {});
  await win.close();
  bare.kill("SIGKILL");
  rmSync(dir, { recursive: true, force: true });
}
