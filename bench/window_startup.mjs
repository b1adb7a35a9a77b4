#!/usr/bin/env node
// The desktop window's start-up and idle memory against a bare WebKitGTK window showing a
// small static page (bench/window_reference.cpp), measured in the same run in pairs.
//
//   xvfb-run -a dbus-run-session -- node bench/window_startup.mjs [pairs] [idle-seconds]
//
// defaults: 7 pairs, 5 s idle. VORN_BIN (default build/vorn) and VORN_REFERENCE_BIN
// (default build/bench/vorn_window_reference) choose the programs; build with
// -DVORN_BUILD_BENCH=ON, ideally in Release.
//
// Start-up: from just before the launch to the wall-clock time of the frame that showed the
// page's last change (fonts loaded, then nothing changed for half a second), reported by
// the paint probe both programs inject (VORN_BENCH_PAINT_PROBE=1 for vorn). CPU: user plus
// system time of the program and every process under it at that moment, reaped children
// included. Idle memory: PSS summed over the program and its web processes after the idle
// time; PSS shares shared pages out, so the sum is not inflated by shared libraries.
// Each program keeps its own warmed profile for the whole run (one unmeasured start each).
import { spawn } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, mkdirSync, existsSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve, dirname } from "node:path";
import { fileURLToPath } from "node:url";
import { cpuSeconds, median, min, tree } from "./proc.mjs";

const root = resolve(dirname(fileURLToPath(import.meta.url)), "..");
const pairs = Number(process.argv[2] ?? 7);
const idleSeconds = Number(process.argv[3] ?? 5);
const vornBin = resolve(process.env.VORN_BIN ?? join(root, "build", "vorn"));
const referenceBin = resolve(process.env.VORN_REFERENCE_BIN ?? join(root, "build", "bench", "vorn_window_reference"));

if (!process.env.DISPLAY) {
  console.error("no DISPLAY: run under xvfb-run -a dbus-run-session --");
  process.exit(2);
}
for (const bin of [vornBin, referenceBin]) {
  if (!existsSync(bin)) {
    console.error(`missing ${bin}`);
    process.exit(2);
  }
}

function memoryKb(pid) {
  try {
    const text = readFileSync(`/proc/${pid}/smaps_rollup`, "utf8");
    const kb = (name) => Number(new RegExp(`^${name}:\\s+(\\d+)`, "m").exec(text)?.[1] ?? 0);
    return { rss: kb("Rss"), pss: kb("Pss") };
  } catch {
    return { rss: 0, pss: 0 };
  }
}

const settle = (ms) => new Promise((r) => setTimeout(r, ms));

function profile(name) {
  const dir = mkdtempSync(join(tmpdir(), `vorn-window-bench-${name}-`));
  const env = { ...process.env, HOME: join(dir, "home"), XDG_CONFIG_HOME: join(dir, "config"), XDG_DATA_HOME: join(dir, "data"), XDG_CACHE_HOME: join(dir, "cache") };
  for (const d of ["home", "config", "data", "cache"]) mkdirSync(join(dir, d), { recursive: true });
  return { dir, env };
}

const programs = {
  vorn: { bin: vornBin, profile: profile("vorn"), extraEnv: { VORN_BENCH_PAINT_PROBE: "1", RUST_LOG: "vorn=info" } },
  reference: { bin: referenceBin, profile: profile("reference"), extraEnv: {} },
};

async function runOnce(name) {
  const p = programs[name];
  // Killed runs are not clean exits; without this, later starts would look like a crash loop.
  rmSync(join(p.profile.env.XDG_DATA_HOME, "vorn", "launches.json"), { force: true });
  const env = { ...p.profile.env, ...p.extraEnv };
  delete env.VORN_BRIDGE_TOKEN;
  const startedAt = Date.now();
  const proc = spawn(p.bin, [], { env, cwd: p.profile.env.HOME, stdio: ["ignore", "ignore", "pipe"] });
  try {
    const paintedAt = await new Promise((res, rej) => {
      let text = "";
      const timer = setTimeout(() => rej(new Error(`${name}: no paint report within 60 s`)), 60_000);
      proc.stderr.setEncoding("utf8");
      proc.stderr.on("data", (d) => {
        text += d;
        const m = /first screen painted at (\d+) ms since the epoch/.exec(text);
        if (m) {
          clearTimeout(timer);
          res(Number(m[1]));
        }
      });
      proc.once("error", rej);
      proc.once("exit", (c) => rej(new Error(`${name} exited with ${c}: ${text.slice(-2000)}`)));
    });
    const cpu = tree(proc.pid).reduce((a, pid) => a + cpuSeconds(pid, { reaped: true }), 0);
    await settle(idleSeconds * 1000);
    const pids = tree(proc.pid);
    const mem = pids.map(memoryKb).reduce((a, b) => ({ rss: a.rss + b.rss, pss: a.pss + b.pss }), { rss: 0, pss: 0 });
    return { wall: (paintedAt - startedAt) / 1000, cpu, pss: mem.pss / 1024, rss: mem.rss / 1024, processes: pids.length };
  } finally {
    const pids = tree(proc.pid);
    proc.stderr.removeAllListeners("data");
    proc.stderr.resume();
    if (proc.exitCode === null) {
      const exited = new Promise((r) => proc.once("exit", r));
      proc.kill("SIGTERM");
      await Promise.race([exited, settle(5000)]);
      if (proc.exitCode === null) proc.kill("SIGKILL");
    }
    // The web processes normally follow their parent; any left behind are ours to end.
    for (const pid of pids.slice(1)) {
      try {
        process.kill(pid, "SIGKILL");
      } catch {
        // Already gone.
      }
    }
  }
}

console.log(`vorn:      ${vornBin}\nreference: ${referenceBin}\n${pairs} pairs, ${idleSeconds} s idle before memory is read`);
// One unmeasured start each: profiles, caches and the page cache warm up.
await runOnce("vorn");
await runOnce("reference");

const results = { vorn: [], reference: [] };
for (let i = 0; i < pairs; i++) {
  // Alternate who goes first, so drift in the machine's load falls on both sides.
  const order = i % 2 ? ["reference", "vorn"] : ["vorn", "reference"];
  for (const name of order) results[name].push(await runOnce(name));
  const v = results.vorn[i], r = results.reference[i];
  console.log(`pair ${i + 1}: wall ${v.wall.toFixed(3)} / ${r.wall.toFixed(3)} s, cpu ${v.cpu.toFixed(2)} / ${r.cpu.toFixed(2)} s, pss ${v.pss.toFixed(1)} / ${r.pss.toFixed(1)} MiB (${v.processes} / ${r.processes} processes)`);
}

const row = (label, key, unit, digits) => {
  const v = results.vorn.map((x) => x[key]);
  const r = results.reference.map((x) => x[key]);
  const ratios = v.map((x, i) => x / r[i]);
  const f = (x) => x.toFixed(digits).padStart(8);
  console.log(`${label.padEnd(26)} ${f(median(v))} ${f(min(v))}   ${f(median(r))} ${f(min(r))}   ${(median(v) / median(r)).toFixed(2).padStart(6)} ${median(ratios).toFixed(2).padStart(6)}  ${unit}`);
};
console.log(`\n${"".padEnd(26)} ${"vorn".padStart(17)}   ${"reference".padStart(17)}   ${"ratio".padStart(13)}`);
console.log(`${"".padEnd(26)} ${"median".padStart(8)} ${"min".padStart(8)}   ${"median".padStart(8)} ${"min".padStart(8)}   ${"of med".padStart(6)} ${"pairs".padStart(6)}`);
row("launch to painted, wall", "wall", "s", 3);
row("launch to painted, CPU", "cpu", "s", 2);
row("idle PSS", "pss", "MiB", 1);
row("idle RSS", "rss", "MiB", 1);

for (const p of Object.values(programs)) rmSync(p.profile.dir, { recursive: true, force: true });
