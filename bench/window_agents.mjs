#!/usr/bin/env node
// The desktop window with many agents printing flat out and no terminal shown, against the
// headless mode doing the same work for a bare WebSocket reader, measured in the same run in
// alternating pairs.
//
//   xvfb-run -a dbus-run-session -- node bench/window_agents.mjs [pairs] [MiB per agent] [agents]
//
// defaults: 5 pairs, 8 MiB, 16 agents. VORN_BIN (default build/vorn) chooses the program;
// build with -DVORN_BUILD_BENCH=ON in Release. Needs WebKitWebDriver to drive the window.
// VORN_BENCH_PERF=window (or headless) records a profile of that side's vorn process (and the
// window's web processes) over the output into $TMPDIR/vorn-agents-<side>.perf, with
// VORN_BENCH_PERF_ARGS (default -g); VORN_BENCH_PERF_WEB=1 profiles the web processes alone.
// VORN_BENCH_TALLY=1 counts the messages by event (frames the client and the page got), and
// in the page the changes to what it shows and the time its receiver took (whole ms each);
// VORN_BENCH_THREADS=1 (or a number above 8: how many to show) prints the busiest eight
// threads of the vorn process as seconds/minor page faults (fresh pages are costly on virtual
// machines), and its read and write calls (the same output in more reads costs more); and
// the busiest threads of each web process, in seconds.
//
// Each run starts a fresh profile and repository, spawns the agents (a fake `claude` first
// on PATH) over the bridge without selecting any, so the interface shows the agent list and
// mounts no terminal. Once all agents run and the program has settled, a go file releases
// them: each prints the same file (agent-like text with colour sequences) and then waits.
// Measured from the go signal until the program and its web processes are quiet again, and
// once more when, after the page has shown every agent waiting, they print the same again:
// the first output of a fresh window and program pays what the path costs the first time
// (the page's compiled code, the agents' buffers growing), the second what it costs for the
// rest of a session; both are reported. Each round is measured as
// wall time, and user + system CPU of the vorn process and of its web processes, apart and
// summed with the programs it ran meanwhile (the figure compared with the headless side:
// every process of the window). Periodic work falls where it falls: the change-count refresh
// (on both sides, see below) and the page's session save; pairs it fell into are marked and
// also summed up apart.
//
// The reference is `vorn --headless` with a WebSocket client that reads every frame and
// does nothing with it, apart from what the page asks of the program on its own: it says
// that it shows no agent's terminal, and it refreshes every agent's change counts when it
// starts and every ten seconds after (get_unified_diff, one call at a time). So the refresh's
// git processes fall on both sides alike. The same core and output path, and the cheapest
// possible page, so
// vorn-window CPU / vorn-headless CPU is what the window host itself adds. A browser page
// on the headless side would add a different engine's cost to the program it is compared
// with, and the window's web processes are reported on their own anyway.
import { spawn, execFileSync } from "node:child_process";
import { closeSync, mkdtempSync, openSync, readFileSync, writeSync, readdirSync, rmSync, mkdirSync, existsSync, writeFileSync, chmodSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve, dirname } from "node:path";
import { fileURLToPath } from "node:url";
import { cpuSeconds, median, min, ticksPerSecond, tree } from "./proc.mjs";
import { comm, driverBin, openWindow, profileEnv, settle, waitFor } from "./window_driver.mjs";
import { openHeadless } from "./headless_client.mjs";

const root = resolve(dirname(fileURLToPath(import.meta.url)), "..");
const pairs = Number(process.argv[2] ?? 5);
const mibPerAgent = Number(process.argv[3] ?? 8);
const agents = Number(process.argv[4] ?? 16);
const vornBin = resolve(process.env.VORN_BIN ?? join(root, "build", "vorn"));

if (!process.env.DISPLAY) {
  console.error("no DISPLAY: run under xvfb-run -a dbus-run-session --");
  process.exit(2);
}
for (const bin of [vornBin, driverBin]) {
  if (!existsSync(bin)) {
    console.error(`missing ${bin}`);
    process.exit(2);
  }
}

const tally = {};
process.on("exit", () => process.env.VORN_BENCH_TALLY && console.log(tally));

// CPU seconds and minor page faults of each thread of a process, with its name.
function threadTimes(pid) {
  const out = new Map();
  for (const t of readdirSync(`/proc/${pid}/task`)) {
    try {
      const stat = readFileSync(`/proc/${pid}/task/${t}/stat`, "utf8");
      const f = stat.slice(stat.lastIndexOf(")") + 2).split(" ").map(Number);
      out.set(Number(t), [stat.slice(stat.indexOf("(") + 1, stat.lastIndexOf(")")), (f[11] + f[12]) / ticksPerSecond, f[7]]);
    } catch {
      // The thread ended.
    }
  }
  return out;
}

function writeOutputFile(path, bytes) {
  let block = "";
  for (let i = 0; block.length < 1 << 20; i++) {
    block += `\x1b[32m> \x1b[0mline ${i} of mixed output \u276f caf\u00e9 /review\r\n`;
    if (i % 7 === 0) block += `\x1b]0;title ${i}\x07`;
    if (i % 5 === 0) block += "\x1b[1;34mbold blue\x1b[0m \x1b[2K\x1b[1G progress 42%\r\n";
  }
  const buf = Buffer.from(block, "utf8");
  const out = Buffer.alloc(bytes);
  for (let at = 0; at < bytes; at += buf.length) buf.copy(out, at, 0, Math.min(buf.length, bytes - at));
  writeFileSync(path, out);
}

function git(cwd, ...args) {
  execFileSync("git", args, { cwd, stdio: ["ignore", "ignore", "pipe"] });
}

// A run's own folder: profile, repository, the fake agent and its signal files.
function fixture(outputFile) {
  const dir = mkdtempSync(join(tmpdir(), "vorn-agents-bench-"));
  for (const d of ["home", "config", "data", "cache", "bin", "signals", "repo"]) mkdirSync(join(dir, d), { recursive: true });
  const repo = join(dir, "repo");
  git(repo, "init", "-q", "-b", "main");
  writeFileSync(join(repo, "README.md"), "bench\n");
  git(repo, "add", "README.md");
  git(repo, "-c", "user.name=Bench", "-c", "user.email=bench@example.invalid", "commit", "-q", "-m", "start");
  const signals = join(dir, "signals");
  // Says it runs, waits for the go file, prints the whole file, says it is done; then waits
  // for a line on the "again" pipe (blocked, without polling), prints the file once more and
  // stays.
  execFileSync("mkfifo", ["--", join(signals, "again")]);
  writeFileSync(
    join(dir, "bin", "claude"),
    `#!/bin/sh\n: > "${signals}/ready.$$"\nwhile [ ! -e "${signals}/go" ]; do sleep 0.02; done\ncat -- "${outputFile}"\n: > "${signals}/done.$$"\n` +
      `read _ < "${signals}/again"\ncat -- "${outputFile}"\n: > "${signals}/again.$$"\nexec sleep 3600\n`,
  );
  chmodSync(join(dir, "bin", "claude"), 0o755);
  return { dir, repo, signals, env: profileEnv(dir) };
}

// Read and write system calls of a process so far, its ended threads included.
function syscalls(pid) {
  try {
    const io = readFileSync(`/proc/${pid}/io`, "utf8");
    return ["syscr", "syscw"].map((k) => Number(new RegExp(`^${k}: (\\d+)`, "m").exec(io)?.[1] ?? 0));
  } catch {
    return [0, 0];
  }
}

// When the interface last saved its session (0: never). The page saves every 30 seconds and
// fetches every agent's whole buffer for it, megabytes each way over the bridge: a cost the
// user pays while agents print, so saves fall where they fall. Runs that a save fell into
// are marked and also summed up apart; VORN_BENCH_AFTER_SAVE=1 starts the window's output
// right after a save instead, to see the output path alone.
function lastSessionSave(dir) {
  const found = [];
  const walk = (d) => {
    for (const e of readdirSync(d, { withFileTypes: true })) {
      if (e.isDirectory() && e.name !== "repo") walk(join(d, e.name));
      else if (e.name === "session.json") found.push(statSync(join(d, e.name)).mtimeMs);
    }
  };
  walk(dir);
  return Math.max(0, ...found);
}

const count = (dir, prefix) => readdirSync(dir).filter((n) => n.startsWith(prefix)).length;

const cpuOf = (pids) => pids.reduce((a, p) => a + cpuSeconds(p), 0);

// Waits until `used` (CPU seconds so far) has grown by at most `idleShare` of one core for
// three samples in a row; returns the time the quiet began.
async function quiet(used, idleShare = 0.05) {
  const step = 100;
  let last = used();
  let quietSince = null, quietSamples = 0;
  for (;;) {
    const at = Date.now();
    await settle(step);
    const now = used();
    if (now - last <= (idleShare * step) / 1000 + 1 / ticksPerSecond) {
      if (quietSamples++ === 0) quietSince = at;
      if (quietSamples >= 3) return quietSince;
    } else {
      quietSamples = 0;
    }
    last = now;
  }
}

function spawnArgs(f, i) {
  return { workspace: f.repo, instruction: "print", name: `Bench ${i + 1}`, agentType: "claude" };
}

// ------------------------------------------------------------------ the two programs

async function startWindow(f) {
  const w = await openWindow(vornBin, f.env);
  const run = async (script) => ({ value: await w.run(script) });
  return {
    pid: w.pid,
    web: w.web,
    // Posted from the page, as the interface does; the page ignores answers it did not ask for.
    // VORN_BENCH_TALLY: counts what reaches the page, by event, and the size of answers.
    async tallyCalls() {
      await run(
        // Counts into a fresh tally each round; the wrappers are put in once.
        "window.__benchTally = { frames: 0 }; if (!window.__benchWrapped) { window.__benchWrapped = true;" +
          "const b = window.__vornBridge; const r = b.receive; const tally = () => window.__benchTally;" +
          "b.receive = (f) => { const t = tally(); t.frames++; for (const m of f.kind === 'batch' ? f.messages : [f]) { const k = m.event ?? m.kind; t[k] = (t[k] ?? 0) + 1;" +
          " if (m.kind === 'result') t['answer bytes'] = (t['answer bytes'] ?? 0) + JSON.stringify(m).length; } const t0 = performance.now(); r(f); t['ms in receive'] = (t['ms in receive'] ?? 0) + performance.now() - t0; };" +
          // The commands the page sends meanwhile, by name.
          "try { const h = window.webkit.messageHandlers.vorn; const o = h.postMessage.bind(h); h.postMessage = (x) => { try { const t = tally(); const c = 'cmd ' + JSON.parse(x).cmd; t[c] = (t[c] ?? 0) + 1; } catch {} o(x); }; } catch {}" +
          // Each change to what the page shows costs a repaint, the dearest thing it does.
          "new MutationObserver(() => { const t = tally(); t['page changes'] = (t['page changes'] ?? 0) + 1; }).observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true }); }",
      );
    },
    async calls() {
      return (await run("return window.__benchTally;"))?.value;
    },
    async spawnAgent(i) {
      const m = { kind: "invoke", id: 900000 + i, cmd: "spawn_agent", args: spawnArgs(f, i) };
      await run(`window.webkit.messageHandlers.vorn.postMessage(${JSON.stringify(JSON.stringify(m))});`);
    },
    async stop() {
      await w.close();
    },
  };
}

async function startHeadless(f) {
  const { proc, ws, stop } = await openHeadless(vornBin, f.env);
  // Reads every frame and drops it: the cheapest page there is. Like the interface, which
  // shows no terminal here, it tells the program so when output of an agent arrives (the
  // program selects the first agent started), one call at a time.
  let correcting = false;
  ws.on("message", (d) => {
    if (d.includes('"ok":false')) console.error(`headless: ${d.toString().slice(0, 300)}`);
    if (correcting && d.includes('"id":899999')) correcting = false;
    if (!correcting && d.includes('"event":"agent-output"')) {
      correcting = true;
      ws.send(JSON.stringify({ kind: "invoke", id: 899999, cmd: "set_selected_agent", args: { agentId: null } }));
    }
    if (process.env.VORN_BENCH_TALLY) {
      const m = JSON.parse(d);
      for (const x of m.kind === "batch" ? m.messages : [m]) {
        const k = x.event ?? x.kind;
        tally[k] = tally[k] ?? [0, 0];
        tally[k][0]++;
        tally[k][1] += JSON.stringify(x).length;
      }
      tally.frames = (tally.frames ?? 0) + 1;
    }
  });
  ws.send(JSON.stringify({ kind: "ready" }));
  // The page's change-count refresh, on the page's schedule; none starts while one runs.
  let refreshing = false;
  const refresh = () => {
    if (refreshing) return;
    refreshing = true;
    ws.send(JSON.stringify({ kind: "invoke", id: 899998, cmd: "get_unified_diff", args: {} }));
  };
  ws.on("message", (d) => {
    if (refreshing && d.includes('"id":899998')) refreshing = false;
  });
  refresh();
  const refreshTimer = setInterval(refresh, 10_000);
  return {
    pid: proc.pid,
    web: () => [],
    async spawnAgent(i) {
      ws.send(JSON.stringify({ kind: "invoke", id: 900000 + i, cmd: "spawn_agent", args: spawnArgs(f, i) }));
    },
    async stop() {
      clearInterval(refreshTimer);
      await stop();
    },
  };
}

async function runOnce(mode, outputFile) {
  const f = fixture(outputFile);
  const program = mode === "window" ? await startWindow(f) : await startHeadless(f);
  try {
    // One at a time: many worktrees added at once in one repository can fail on git's locks,
    // and start-up is not what is measured here.
    for (let i = 0; i < agents; i++) {
      await program.spawnAgent(i);
      await waitFor(`${mode}: agent ${i + 1} to start`, () => count(f.signals, "ready.") > i);
    }
    const all = () => [program.pid, ...program.web()];
    if (mode === "window" && process.env.VORN_BENCH_AFTER_SAVE) {
      // Right after a save of the page's session, so the next one falls after the output.
      const before = lastSessionSave(f.dir);
      await waitFor("the page to save its session", () => lastSessionSave(f.dir) !== before, 60_000).catch(() =>
        console.error("window: the page did not save its session within a minute; measuring anyway"),
      );
    }
    // Also the programs it runs: the change counts are refreshed every ten seconds, and that
    // refresh's git processes (one after the other, a few hundred milliseconds with sixteen
    // agents) are awaited when under way. One that starts during the output is counted with
    // that side's processes and the pair is marked.
    const git = () => tree(program.pid).filter((p) => comm(p) === "git");
    // One round of output, measured from its release until the program and the page are quiet.
    const measure = async (round, release, printed) => {
      await quiet(() => cpuSeconds(program.pid, { reaped: true }) + cpuOf([...program.web(), ...git()]));
      // VORN_BENCH_PERF=window|headless: profile that side's processes over the output.
      const perf =
        process.env.VORN_BENCH_PERF === mode
          ? spawn("perf", ["record", ...(process.env.VORN_BENCH_PERF_ARGS ?? "-g").split(" "), "-o", join(tmpdir(), `vorn-agents-${mode}-${round}.perf`), "-p", (process.env.VORN_BENCH_PERF_WEB ? program.web() : [program.pid, ...(program.web?.() ?? [])]).join(",")], { stdio: "ignore" })
          : null;
      // perf takes a while to attach: without this wait the start of the output went unseen
      // (and its start-up is kept out of the figures).
      if (perf) await new Promise((r) => setTimeout(r, 2000));
      const web0 = new Map(program.web().map((p) => [p, cpuSeconds(p)]));
      const cpu0 = cpuSeconds(program.pid);
      // The programs it ran and waited for meanwhile (the agents wait on after printing).
      const reaped0 = cpuSeconds(program.pid, { reaped: true }) - cpu0;
      const threads0 = process.env.VORN_BENCH_THREADS ? threadTimes(program.pid) : null;
      const webThreads0 = process.env.VORN_BENCH_THREADS ? new Map(program.web().map((p) => [p, threadTimes(p)])) : null;
      const calls0 = syscalls(program.pid);
      const t0 = Date.now();
      const saved0 = lastSessionSave(f.dir);
      if (process.env.VORN_BENCH_TALLY && program.tallyCalls) await program.tallyCalls();
      // Whether a change-count refresh ran git meanwhile (seen by its git processes).
      let refreshed = false;
      const watchGit = setInterval(() => (refreshed ||= git().length > 0), 20);
      release();
      await waitFor("the agents to print", () => count(f.signals, printed) >= agents, 600_000);
      const t1 = await quiet(() => cpuOf(all()));
      clearInterval(watchGit);
      if (process.env.VORN_BENCH_TALLY && program.calls) console.log(`${mode} (${round}): messages reaching the page during output`, await program.calls());
      const cpu = cpuSeconds(program.pid) - cpu0;
      const ran = cpuSeconds(program.pid, { reaped: true }) - cpuSeconds(program.pid) - reaped0;
      if (threads0) {
        // VORN_BENCH_THREADS: the busiest threads of the vorn process over the output.
        const after = threadTimes(program.pid);
        const rows = [...after]
          .map(([tid, [name, t, faults]]) => [tid, name, t - (threads0.get(tid)?.[1] ?? 0), faults - (threads0.get(tid)?.[2] ?? 0)])
          .sort((a, b) => b[2] - a[2]);
        const [reads, writes] = syscalls(program.pid).map((n, i) => n - calls0[i]);
        const shown = Math.max(8, Number(process.env.VORN_BENCH_THREADS) || 0);
        const busiest = rows.slice(0, shown).map(([tid, name, t, faults]) => `${tid === program.pid ? "main" : name}:${t.toFixed(2)}/${faults}`);
        console.log(`${mode}: ${busiest.join(" ")}; ${rows.length} threads; ${reads} reads, ${writes} writes`);
        for (const [pid, before] of webThreads0) {
          const moved = [...threadTimes(pid)]
            .map(([tid, [name, t]]) => [tid === pid ? "main" : name, t - (before.get(tid)?.[1] ?? 0)])
            .filter(([, t]) => t > 0)
            .sort((a, b) => b[1] - a[1]);
          if (moved.length) console.log(`${mode}: web process ${comm(pid)}: ${moved.slice(0, shown).map(([n, t]) => `${n}:${t.toFixed(2)}`).join(" ")}`);
        }
      }
      const web = program.web().reduce((a, p) => a + cpuSeconds(p) - (web0.get(p) ?? 0), 0);
      if (perf) {
        const ended = new Promise((r) => perf.once("exit", r));
        perf.kill("SIGINT");
        await ended;
      }
      return { wall: (t1 - t0) / 1000, cpu, web, saved: lastSessionSave(f.dir) !== saved0, refreshed, ran };
    };
    const first = await measure("first", () => writeFileSync(join(f.signals, "go"), ""), "done.");
    // The agents print again once the page shows them waiting for the user (three seconds
    // without output, checked every second): the same change of every row as in the first
    // round, now in a page and a program that have run this path before, as they have in a
    // session of any length.
    await settle(4500);
    const again = await measure(
      "again",
      () => {
        // Opened for reading and writing, so opening does not wait for the agents' side; each
        // agent reads one line.
        const fd = openSync(join(f.signals, "again"), "r+");
        writeSync(fd, "\n".repeat(agents));
        closeSync(fd);
      },
      "again.",
    );
    return { first, again };
  } finally {
    await program.stop();
    rmSync(f.dir, { recursive: true, force: true });
  }
}

const work = mkdtempSync(join(tmpdir(), "vorn-agents-output-"));
const outputFile = join(work, "output.bin");
writeOutputFile(outputFile, mibPerAgent << 20);
console.log(`vorn: ${vornBin}\n${pairs} pairs, ${agents} agents printing ${mibPerAgent} MiB each, no terminal shown`);

const rounds = ["first", "again"];
const results = { first: { window: [], headless: [] }, again: { window: [], headless: [] } };
try {
  for (let i = 0; i < pairs; i++) {
    // Alternate who goes first, so drift in the machine's load falls on both sides.
    const order = i % 2 ? ["headless", "window"] : ["window", "headless"];
    for (const mode of order) {
      const run = await runOnce(mode, outputFile);
      for (const round of rounds) results[round][mode].push(run[round]);
    }
    for (const round of rounds) {
      const w = results[round].window[i], h = results[round].headless[i];
      console.log(
        `pair ${i + 1}, ${round}: wall ${w.wall.toFixed(2)} / ${h.wall.toFixed(2)} s, vorn cpu ${w.cpu.toFixed(2)} / ${h.cpu.toFixed(2)} s` +
          ` (x${(w.cpu / h.cpu).toFixed(2)}), web processes ${w.web.toFixed(2)} s` +
          `${w.ran + h.ran > 0 ? `, programs it ran ${w.ran.toFixed(2)} / ${h.ran.toFixed(2)} s` : ""}` +
          `${w.saved ? " (the page saved its session meanwhile)" : ""}${w.refreshed ? " (the page refreshed the change counts meanwhile)" : ""}` +
          `${h.refreshed ? " (the headless client refreshed the change counts meanwhile)" : ""}`,
      );
    }
  }
} finally {
  rmSync(work, { recursive: true, force: true });
}

const f = (x, d = 2) => x.toFixed(d).padStart(8);
function summary(title, of, pairsOf) {
  const window = pairsOf.map((i) => of.window[i]);
  const headless = pairsOf.map((i) => of.headless[i]);
  console.log(`\n${title.padEnd(30)} ${"window".padStart(17)}   ${"headless".padStart(17)}   ${"window/headless".padStart(15)}`);
  console.log(`${"".padEnd(30)} ${"median".padStart(8)} ${"min".padStart(8)}   ${"median".padStart(8)} ${"min".padStart(8)}   ${"of med".padStart(7)} ${"pairs".padStart(7)}`);
  for (const [label, key] of [
    ["wall, s", "wall"],
    ["vorn process CPU, s", "cpu"],
  ]) {
    const w = window.map((x) => x[key]);
    const h = headless.map((x) => x[key]);
    const ratios = w.map((x, i) => x / h[i]);
    console.log(`${label.padEnd(30)} ${f(median(w))} ${f(min(w))}   ${f(median(h))} ${f(min(h))}   ${f(median(w) / median(h), 2).slice(1)} ${f(median(ratios)).slice(1)}`);
  }
  const web = window.map((x) => x.web);
  console.log(`${"window web processes CPU, s".padEnd(30)} ${f(median(web))} ${f(min(web))}`);
  // Every process of each side: the window's web processes do the page's work, which the
  // headless side's reference page skips, so this is the figure a user's machine pays; with
  // the programs each ran meanwhile (the change-count refresh's git).
  const all = window.map((x) => x.web + x.cpu + x.ran);
  const h = headless.map((x) => x.cpu + x.ran);
  const ratios = all.map((x, i) => x / h[i]);
  console.log(
    `${"all processes CPU, s".padEnd(30)} ${f(median(all))} ${f(min(all))}   ${f(median(h))} ${f(min(h))}   ${f(median(all) / median(h), 2).slice(1)} ${f(median(ratios)).slice(1)}`,
  );
}
// The first round is a window's first output since it opened; the second the same output
// again in that window, the cost for the rest of a session.
const titles = { first: "first output", again: "output again" };
for (const round of rounds) {
  const of = results[round];
  const every = of.window.map((_, i) => i);
  const unsaved = every.filter((i) => !of.window[i].saved);
  const calm = every.filter((i) => !of.window[i].saved && !of.window[i].refreshed && !of.headless[i].refreshed);
  summary(`${titles[round]}, all ${every.length} pairs`, of, every);
  if (unsaved.length > 0 && unsaved.length < every.length) summary(`${titles[round]}, ${unsaved.length} without a save`, of, unsaved);
  if (calm.length > 0 && calm.length < unsaved.length) summary(`${titles[round]}, ${calm.length} without periodic work`, of, calm);
}
