#!/usr/bin/env node
// The page's change-count refresh (`get_unified_diff`, every ten seconds while the window
// shows) with many idle agents, through the headless bridge, against the git calls a change
// list is built on run by hand one after the other in the same worktrees, in alternating
// rounds in one run:
//   per worktree: git diff --raw --numstat -z --no-renames main...HEAD
//                 git diff --raw --numstat -z --no-renames HEAD
//                 git ls-files -z --others --exclude-standard
//                 the instruction files written into the worktree at HEAD (the listing counts
//                 only what the agent changed in them): one git cat-file --batch for all of
//                 them, as vorn reads them ("reference"), and, the hand-made way, one
//                 git cat-file blob HEAD:<file> each ("reference, a git per file")
//
//   node bench/refresh_bench.mjs [rounds] [agents]       (defaults: 10 rounds, 16 agents)
//
// VORN_BIN (default build/vorn) chooses the program. Reported: wall time and CPU (vorn's own
// and the git processes it ran and waited for), and the reference's, with median and minimum.
import { execFileSync, spawnSync } from "node:child_process";
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { cpuSeconds, median, min } from "./proc.mjs";
import { profileEnv, settle, waitFor } from "./window_driver.mjs";
import { openHeadless } from "./headless_client.mjs";

const root = resolve(dirname(fileURLToPath(import.meta.url)), "..");
const pairs = Number(process.argv[2] ?? 10); // rounds
const agents = Number(process.argv[3] ?? 16);
const vornBin = resolve(process.env.VORN_BIN ?? join(root, "build", "vorn"));

const dir = mkdtempSync(join(tmpdir(), "vorn-refresh-bench-"));
for (const d of ["home", "config", "data", "cache", "bin", "signals", "repo"]) mkdirSync(join(dir, d), { recursive: true });
const repo = join(dir, "repo");
const git = (cwd, ...a) => execFileSync("git", a, { cwd });
git(repo, "init", "-q", "-b", "main");
writeFileSync(join(repo, "README.md"), "bench\n");
git(repo, "add", "README.md");
git(repo, "-c", "user.name=Bench", "-c", "user.email=bench@example.invalid", "commit", "-q", "-m", "start");
// An agent that says it runs and then waits.
writeFileSync(join(dir, "bin", "claude"), `#!/bin/sh\n: > "${dir}/signals/ready.$$"\nexec sleep 3600\n`);
chmodSync(join(dir, "bin", "claude"), 0o755);

const vorn = await openHeadless(vornBin, profileEnv(dir));
const { proc, ws } = vorn;
try {
  const waiting = new Map();
  ws.on("message", (d) => {
    const m = JSON.parse(d);
    for (const x of m.kind === "batch" ? m.messages : [m]) {
      if (x.kind === "result" && waiting.has(x.id)) {
        waiting.get(x.id)(x);
        waiting.delete(x.id);
      }
    }
  });
  ws.send(JSON.stringify({ kind: "ready" }));
  let nextId = 1;
  const call = (cmd, args) =>
    new Promise((res) => {
      const id = nextId++;
      waiting.set(id, res);
      ws.send(JSON.stringify({ kind: "invoke", id, cmd, args }));
    });
  const worktrees = [];
  for (let i = 0; i < agents; i++) {
    const r = await call("spawn_agent", { workspace: repo, instruction: "wait", name: `Bench ${i + 1}`, agentType: "claude" });
    if (!r.ok) throw new Error(`spawn_agent: ${JSON.stringify(r.error)}`);
    worktrees.push(r.value.worktree_path);
    await waitFor(`agent ${i + 1} to start`, () => readdirSync(join(dir, "signals")).length > i);
  }
  await settle(1000);

  const vornSide = async () => {
    const own0 = cpuSeconds(proc.pid), all0 = cpuSeconds(proc.pid, { reaped: true }), t0 = performance.now();
    const r = await call("get_unified_diff", {});
    const wall = performance.now() - t0;
    if (!r.ok || r.value.length !== agents) throw new Error(`get_unified_diff: ${JSON.stringify(r).slice(0, 300)}`);
    return { wall, cpu: cpuSeconds(proc.pid, { reaped: true }) - all0, own: cpuSeconds(proc.pid) - own0 };
  };
  const instructionFiles = [".claude/CLAUDE.md", ".claude/settings.local.json", "AGENTS.md", "KIMI.md"];
  const reference = (batch) => {
    const t0 = performance.now();
    for (const w of worktrees) {
      for (const args of [
        ["diff", "--raw", "--numstat", "-z", "--no-renames", "main...HEAD", "--"],
        ["diff", "--raw", "--numstat", "-z", "--no-renames", "HEAD", "--"],
        ["ls-files", "-z", "--others", "--exclude-standard"],
      ]) {
        const r = spawnSync("git", args, { cwd: w, encoding: "buffer" });
        if (r.status !== 0) throw new Error(`git ${args.join(" ")}: ${r.stderr}`);
      }
      // Not in HEAD here: git says so (or fails), as it does for vorn.
      const present = instructionFiles.filter((p) => existsSync(join(w, p)));
      if (batch && present.length > 0) {
        const r = spawnSync("git", ["cat-file", "--batch"], { cwd: w, input: instructionFiles.map((p) => `HEAD:${p}\n`).join("") });
        if (r.status !== 0) throw new Error(`git cat-file --batch: ${r.stderr}`);
      } else if (!batch) {
        for (const file of present) spawnSync("git", ["cat-file", "blob", `HEAD:${file}`], { cwd: w });
      }
    }
    return { wall: performance.now() - t0 };
  };
  // Its CPU: the git processes, this process's children once reaped.
  const measured = (batch) => {
    const c0 = cpuSeconds(process.pid, { reaped: true }) - cpuSeconds(process.pid);
    const r = reference(batch);
    r.cpu = cpuSeconds(process.pid, { reaped: true }) - cpuSeconds(process.pid) - c0;
    return r;
  };
  const sides = ["vorn", "reference", "perFile"];
  const rows = { vorn: [], reference: [], perFile: [] };
  for (let i = 0; i < pairs; i++) {
    // Each side takes each place in turn.
    for (let k = 0; k < sides.length; k++) {
      const side = sides[(i + k) % sides.length];
      if (side === "vorn") rows.vorn.push(await vornSide());
      else rows[side].push(measured(side === "reference"));
      await settle(200);
    }
  }
  const f = (x, d = 3) => x.toFixed(d).padStart(8);
  console.log(`vorn: ${vornBin}\n${pairs} rounds, ${agents} idle agents, one refresh of every agent's change counts`);
  console.log(`${"".padEnd(36)} ${"median".padStart(8)} ${"min".padStart(8)}`);
  for (const [label, side, key] of [
    ["vorn wall, ms", "vorn", "wall"],
    ["reference wall, ms", "reference", "wall"],
    ["reference, a git per file, wall, ms", "perFile", "wall"],
    ["vorn CPU (with git), s", "vorn", "cpu"],
    ["  of it vorn's own, s", "vorn", "own"],
    ["reference CPU (git), s", "reference", "cpu"],
    ["reference, a git per file, CPU, s", "perFile", "cpu"],
  ]) {
    const xs = rows[side].map((r) => r[key]);
    console.log(`${label.padEnd(36)} ${f(median(xs), key === "wall" ? 0 : 3)} ${f(min(xs), key === "wall" ? 0 : 3)}`);
  }
  const ratio = (ref, key) => median(rows.vorn.map((r, i) => r[key] / rows[ref][i][key]));
  for (const [label, ref] of [["reference", "reference"], ["reference, a git per file", "perFile"]])
    console.log(`vorn / ${label}, median of rounds: wall ${ratio(ref, "wall").toFixed(2)}, CPU ${ratio(ref, "cpu").toFixed(2)}`);
} finally {
  await vorn.stop();
  rmSync(dir, { recursive: true, force: true });
}
process.exit(0);
