#!/usr/bin/env node
// A keystroke's echo in the desktop window: the echo agent's terminal is shown and a key is
// typed into it as a person types (WebDriver key actions), and the time from the key going
// down to the "agent-output" event holding its echo reaching the page is taken in the page. Against the same echoing program in a bare pseudo-terminal (served by
// vorn_echo_bench --serve-bare), in alternating pairs in one run: first quiet, then with
// eight other agents printing (eight bare flooders beside the bare terminal). The flooders
// of the side not being measured are paused.
//
//   xvfb-run -a dbus-run-session -- node bench/window_echo.mjs [pairs]      (default: 200)
//
// VORN_BIN (default build/vorn) and VORN_ECHO_BENCH (default build/bench/vorn_echo_bench)
// choose the programs; build with -DVORN_BUILD_BENCH=ON. Needs WebKitWebDriver.
// The page's clock counts in whole milliseconds (WebKit coarsens it), so window figures read
// in steps of one millisecond; their mean is given as well, which that rounding does not bias.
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
const env = profileEnv(dir);
const pidDir = join(dir, "pids");
const roleFile = join(dir, "role");
mkdirSync(pidDir);
// The agent program: the echo benchmark itself, in the role the role file names when it
// starts; it says it runs by a pid file "<role>.<pid>".
writeFileSync(
  join(dir, "bin", "claude"),
  `#!/bin/sh\nrole=$(cat '${roleFile}')\n: > '${pidDir}'/"$role.$$"\nexec '${echoBench}' "--$role-role"\n`,
);
chmodSync(join(dir, "bin", "claude"), 0o755);
const pidsOf = (role) =>
  readdirSync(pidDir)
    .filter((n) => n.startsWith(`${role}.`))
    .map((n) => Number(n.slice(role.length + 1)));
// Every agent program started, for the end: none is left running or stopped.
const agentPids = () => [...pidsOf("echo"), ...pidsOf("flood")];
const killAgents = () =>
  agentPids().forEach((p) => {
    for (const sig of ["SIGCONT", "SIGKILL"]) {
      try {
        process.kill(p, sig);
      } catch {
        // Already gone.
      }
    }
  });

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
  // The page notes when a key goes down (before the terminal sees it) and when the
  // "agent-output" event holding its echo reaches the bridge; the page ignores answers it did
  // not ask for.
  await win.run(
    "const b = window.__vornBridge; const r = b.receive; const e = (window.__echo = { waiting: null, ms: null });" +
      "window.addEventListener('keydown', (ev) => { const w = e.waiting; if (w && ev.key === w.key && w.t0 === null) w.t0 = performance.now(); }, true);" +
      "b.receive = (f) => { const w = e.waiting; if (w && w.t0 !== null) for (const m of f.kind === 'batch' ? f.messages : [f]) {" +
      " if (m.kind === 'event' && m.event === 'agent-output' && m.payload.agent_id === w.agent && m.payload.data.includes(w.key)) {" +
      " e.waiting = null; e.ms = performance.now() - w.t0; e.fromPost = performance.now() - w.tPost; break; } } r(f); };" +
      // When the terminal's input leaves the page: the rest of the wait is the native side's.
      "const h = window.webkit.messageHandlers.vorn; const post = h.postMessage.bind(h);" +
      "h.postMessage = (t) => { const w = e.waiting; if (w && w.t0 !== null && w.tPost === undefined && t.includes('write_pty')) w.tPost = performance.now(); return post(t); };",
  );
  // One at a time: each reads its role before the next is named.
  const spawnAs = async (role, name, agentId) => {
    const before = pidsOf(role).length;
    writeFileSync(roleFile, role);
    await post("spawn_agent", { instruction: "", name, agentType: "claude", agentId });
    await waitFor(`agent ${name} to start`, () => pidsOf(role).length > before, 30_000);
  };
  await spawnAs("echo", "Echo", "echo-agent");
  for (let i = 0; i < flooders; i++) await spawnAs("flood", `Flood ${i + 1}`, `flood-${i + 1}`);
  const floodPids = pidsOf("flood");
  const setVornFlood = (on) => floodPids.forEach((p) => process.kill(p, on ? "SIGCONT" : "SIGSTOP"));
  setVornFlood(false);

  // As a person does: the echo agent's row is chosen, so its terminal shows, and the
  // terminal takes the keyboard.
  await waitFor("the echo agent's row", async () =>
    win.run(
      "const row = [...document.querySelectorAll('[data-testid=agent-row]')].find((r) => r.textContent.includes('Echo'));" +
        "if (!row) return false; row.click(); return true;",
    ),
  );
  await waitFor("the echo agent's terminal", async () =>
    win.run(
      "const t = document.querySelector('[data-testid=agent-view] .xterm-helper-textarea');" +
        "if (!t) return false; t.focus(); return document.activeElement === t;",
    ),
  );

  let k = 0;
  // Per key: from the terminal's write_pty leaving the page to the echo (NaN: not seen).
  let fromPost = [];
  const keyOf = () => String.fromCharCode(97 + (k++ % 26));
  const vornKey = async () => {
    const key = keyOf();
    await win.run(`window.__echo.ms = null; window.__echo.waiting = { agent: "echo-agent", key: ${JSON.stringify(key)}, t0: null };`);
    await win.keys(key);
    const ms = await win.runAsync(
      "const done = arguments[0]; const e = window.__echo; const look = () => (e.ms !== null ? done([e.ms, e.fromPost]) : setTimeout(look, 1)); look();",
    );
    if (!Array.isArray(ms) || typeof ms[0] !== "number") throw new Error(`no echo in the page: ${JSON.stringify(ms)}`);
    fromPost.push(ms[1]);
    return ms[0];
  };
  const bareKey = async () => Number(await bareSay("key"));
  // The programs are up once they answer; these keys are not counted.
  for (let i = 0; i < 5; i++) {
    await vornKey();
    await bareKey();
  }

  const windowCpu = () => [win.pid, ...win.web()].reduce((a, p) => a + cpuSeconds(p), 0);
  async function measure(flood) {
    fromPost = [];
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
    r.fromPost = fromPost.filter((x) => Number.isFinite(x));
    return r;
  }
  // The page's clock is floored to whole milliseconds at a moment that falls anywhere within
  // one, so a single reading is off by up to a millisecond but the mean of many is not.
  const mean = (xs) => xs.reduce((a, b) => a + b, 0) / xs.length;
  const p90 = (xs) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor(xs.length * 0.9))];
  const show = (title, r) => {
    console.log(`${title}  (${r.vorn.length} pairs)`);
    const row = (label, xs, cpu) =>
      console.log(
        `  ${label.padEnd(34)} echo median ${median(xs).toFixed(3).padStart(7)} ms  mean ${mean(xs).toFixed(3).padStart(7)} ms  p90 ${p90(xs).toFixed(3).padStart(7)} ms  min ${min(xs).toFixed(3).padStart(7)} ms   cpu ${cpu.toFixed(3)} s`,
      );
    row("vorn window (vorn + web processes)", r.vorn, r.vornCpu);
    row("bare pseudo-terminal", r.bare, r.bareCpu);
    if (r.fromPost.length)
      console.log(`  of the window's: from write_pty leaving the page, median ${median(r.fromPost).toFixed(3)} ms  min ${min(r.fromPost).toFixed(3)} ms`);
    console.log(
      `  difference window - bare: median ${(median(r.vorn) - median(r.bare)).toFixed(3)} ms  mean ${(mean(r.vorn) - mean(r.bare)).toFixed(3)} ms  min ${(min(r.vorn) - min(r.bare)).toFixed(3)} ms`,
    );
  };
  console.log(`vorn: ${vornBin}`);
  show("keystroke echo in the window, quiet", await measure(false));
  show(`keystroke echo in the window, ${flooders} other agents printing`, await measure(true));
} finally {
  killAgents();
  await Promise.race([bareSay("quit").catch(() => {}), settle(5000)]);
  await win.close();
  bare.kill("SIGKILL");
  rmSync(dir, { recursive: true, force: true });
}
