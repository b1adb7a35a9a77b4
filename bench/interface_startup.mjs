#!/usr/bin/env node
// First paint of the interface and resident memory of `vorn --headless` plus
// the browser showing it, against the same browser on a blank page.
//
//   node bench/interface_startup.mjs [runs]      (default 5)
//
// VORN_BIN (default build/vorn) and VORN_CHROMIUM (default /usr/bin/chromium)
// choose the programs. Memory is read from /proc: RSS counts shared pages in
// every process, PSS shares them out, so PSS sums are the fairer total.
import { spawn } from "node:child_process";
import { createRequire } from "node:module";
import { mkdtempSync, readFileSync, readdirSync, rmSync, mkdirSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve, dirname } from "node:path";
import { fileURLToPath } from "node:url";

const root = resolve(dirname(fileURLToPath(import.meta.url)), "..");
const { chromium } = createRequire(join(root, "ui", "package.json"))("playwright-core");
const runs = Number(process.argv[2] ?? 5);
const vornBin = process.env.VORN_BIN ? resolve(process.env.VORN_BIN) : join(root, "build", "vorn");
const chromiumBin = process.env.VORN_CHROMIUM ?? "/usr/bin/chromium";

function children(pid) {
  try {
    return readdirSync(`/proc/${pid}/task`).flatMap((t) => {
      try {
        return readFileSync(`/proc/${pid}/task/${t}/children`, "utf8").trim().split(/\s+/).filter(Boolean).map(Number);
      } catch {
        return [];
      }
    });
  } catch {
    return [];
  }
}

function tree(pid) {
  const out = [pid];
  for (let i = 0; i < out.length; i++) out.push(...children(out[i]));
  return out;
}

// Kilobytes of resident and proportional memory of one process.
function memory(pid) {
  try {
    const text = readFileSync(`/proc/${pid}/smaps_rollup`, "utf8");
    const kb = (name) => Number(new RegExp(`^${name}:\\s+(\\d+)`, "m").exec(text)?.[1] ?? 0);
    return { rss: kb("Rss"), pss: kb("Pss") };
  } catch {
    return { rss: 0, pss: 0 };
  }
}

function sum(pids) {
  return pids.map(memory).reduce((a, b) => ({ rss: a.rss + b.rss, pss: a.pss + b.pss }), { rss: 0, pss: 0 });
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const mib = (kb) => (kb / 1024).toFixed(1);
const settle = (ms) => new Promise((r) => setTimeout(r, ms));

async function startVorn(dir) {
  for (const d of ["home", "config", "data", "cache"]) mkdirSync(join(dir, d), { recursive: true });
  const env = { ...process.env, HOME: join(dir, "home"), XDG_CONFIG_HOME: join(dir, "config"), XDG_DATA_HOME: join(dir, "data"), XDG_CACHE_HOME: join(dir, "cache"), RUST_LOG: "vorn=warn" };
  delete env.VORN_BRIDGE_TOKEN;
  const proc = spawn(vornBin, ["--headless", "--port", "0"], { env, cwd: join(dir, "home"), stdio: ["ignore", "pipe", "inherit"] });
  const url = await new Promise((res, rej) => {
    let out = "";
    proc.stdout.setEncoding("utf8");
    proc.stdout.on("data", (d) => {
      out += d;
      const m = /^VORN_HEADLESS_URL=(\S+)$/m.exec(out);
      if (m) res(m[1]);
    });
    proc.once("error", rej);
    proc.once("exit", (c) => rej(new Error(`vorn exited with ${c}`)));
  });
  return { proc, url };
}

async function once() {
  const dir = mkdtempSync(join(tmpdir(), "vorn-bench-"));
  const vorn = await startVorn(dir);
  const browser = await chromium.launch({
    executablePath: chromiumBin,
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--disable-background-networking"],
  });
  try {
    const mine = new Set(tree(vorn.proc.pid));
    const browserPids = () => tree(process.pid).filter((p) => p !== process.pid && !mine.has(p));

    const blank = await browser.newPage();
    await blank.goto("about:blank");
    await settle(1000);
    const baseline = sum(browserPids());
    await blank.close();

    const page = await browser.newPage({ viewport: { width: 1200, height: 800 } });
    await page.goto(vorn.url);
    await page.getByTestId("title-bar").waitFor();
    // The stored preferences have come over the bridge once the font size is set.
    await page.waitForFunction(() => getComputedStyle(document.documentElement).getPropertyValue("--app-font-size").trim() !== "");
    const ready = await page.evaluate(() => performance.now());
    const paints = await page.evaluate(() => Object.fromEntries(performance.getEntriesByType("paint").map((e) => [e.name, e.startTime])));
    await settle(2000);
    const vornMem = sum(tree(vorn.proc.pid));
    const browserMem = sum(browserPids());
    await page.close();
    return {
      firstPaint: paints["first-paint"] ?? NaN,
      firstContentfulPaint: paints["first-contentful-paint"] ?? NaN,
      ready,
      vornRss: vornMem.rss,
      vornPss: vornMem.pss,
      browserRss: browserMem.rss,
      browserPss: browserMem.pss,
      blankRss: baseline.rss,
      blankPss: baseline.pss,
    };
  } finally {
    await browser.close();
    vorn.proc.kill("SIGTERM");
    await new Promise((r) => (vorn.proc.exitCode === null ? vorn.proc.once("exit", r) : r()));
    rmSync(dir, { recursive: true, force: true });
  }
}

const results = [];
for (let i = 0; i < runs; i++) results.push(await once());
const m = (k) => median(results.map((r) => r[k]));

console.log(`interface start-up, median of ${runs} runs`);
console.log(`  first paint             ${m("firstPaint").toFixed(0)} ms`);
console.log(`  first contentful paint  ${m("firstContentfulPaint").toFixed(0)} ms`);
console.log(`  interface ready         ${m("ready").toFixed(0)} ms   (title bar shown, preferences loaded)`);
console.log("resident memory, idle 2 s after ready          RSS MiB    PSS MiB");
console.log(`  vorn --headless                             ${mib(m("vornRss")).padStart(7)}    ${mib(m("vornPss")).padStart(7)}`);
console.log(`  browser with the interface                  ${mib(m("browserRss")).padStart(7)}    ${mib(m("browserPss")).padStart(7)}`);
console.log(`  browser with a blank page (baseline)        ${mib(m("blankRss")).padStart(7)}    ${mib(m("blankPss")).padStart(7)}`);
console.log(`  program + page                              ${mib(m("vornRss") + m("browserRss")).padStart(7)}    ${mib(m("vornPss") + m("browserPss")).padStart(7)}`);
