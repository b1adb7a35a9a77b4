// Starts `vorn --headless` with private folders and a headless Chromium page
// on it. Shared by the end-to-end tests and the benchmark.
import { spawn, spawnSync, type ChildProcess } from "node:child_process";
import { chmodSync, copyFileSync, existsSync, mkdtempSync, rmSync, mkdirSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium, type Browser, type Locator, type Page } from "playwright-core";
import { afterAll, beforeAll } from "vitest";

const uiDir = resolve(fileURLToPath(new URL(".", import.meta.url)), "..");

export function vornBinary(): string {
  return process.env.VORN_BIN ? resolve(process.env.VORN_BIN) : resolve(uiDir, "../build/vorn");
}

// The headless shell where installed: the same engine as the browser without its window
// parts, at half the processor time.
export function chromiumBinary(): string {
  if (process.env.VORN_CHROMIUM) return process.env.VORN_CHROMIUM;
  return existsSync("/usr/bin/chromium-headless-shell") ? "/usr/bin/chromium-headless-shell" : "/usr/bin/chromium";
}

export interface VornFolders {
  root: string;
  home: string;
  config: string;
  data: string;
  cache: string;
}

export function makeFolders(prefix = "vorn-e2e-"): VornFolders {
  const root = mkdtempSync(join(tmpdir(), prefix));
  const f = { root, home: join(root, "home"), config: join(root, "config"), data: join(root, "data"), cache: join(root, "cache") };
  for (const d of [f.home, f.config, f.data, f.cache]) mkdirSync(d);
  return f;
}

export interface Headless {
  url: string;
  origin: string;
  proc: ChildProcess;
  folders: VornFolders;
  stderr(): string;
  stop(): Promise<void>;
}

export interface StartOptions {
  folders?: VornFolders;
  // Extra environment, e.g. a PATH with fake agent programs first.
  env?: Record<string, string>;
  cwd?: string;
  // A fixed port (default: any free one), e.g. to start the program again where a page
  // already points; with VORN_BRIDGE_TOKEN in `env` that page's token stays valid too.
  port?: number;
}

// Resolves once the program printed its URL line.
export async function startHeadless(opts: StartOptions = {}): Promise<Headless> {
  const folders = opts.folders ?? makeFolders();
  const env: Record<string, string> = {
    ...(process.env as Record<string, string>),
    HOME: folders.home,
    XDG_CONFIG_HOME: folders.config,
    XDG_DATA_HOME: folders.data,
    XDG_CACHE_HOME: folders.cache,
    RUST_LOG: process.env.RUST_LOG ?? "vorn=warn",
  };
  delete env.VORN_BRIDGE_TOKEN;
  Object.assign(env, opts.env);
  const proc = spawn(vornBinary(), ["--headless", "--port", String(opts.port ?? 0)], {
    cwd: opts.cwd ?? folders.home,
    env,
    stdio: ["ignore", "pipe", "pipe"],
  });
  let err = "";
  proc.stderr!.setEncoding("utf8");
  proc.stderr!.on("data", (d: string) => {
    err += d;
  });
  const exited = new Promise<void>((r) => proc.once("exit", () => r()));

  const url = await new Promise<string>((resolveUrl, reject) => {
    let out = "";
    proc.stdout!.setEncoding("utf8");
    proc.stdout!.on("data", (d: string) => {
      out += d;
      const m = /^VORN_HEADLESS_URL=(\S+)$/m.exec(out);
      if (m) resolveUrl(m[1]);
    });
    proc.once("error", reject);
    proc.once("exit", (code, signal) => reject(new Error(`vorn exited (${code ?? signal}) before serving:\n${err}`)));
  });

  return {
    url,
    origin: new URL(url).origin,
    proc,
    folders,
    stderr: () => err,
    async stop() {
      if (proc.exitCode === null && proc.signalCode === null) {
        proc.kill("SIGTERM");
        await exited;
      }
      if (!opts.folders) rmSync(folders.root, { recursive: true, force: true });
    },
  };
}

export async function launchBrowser(extraArgs: string[] = []): Promise<Browser> {
  return chromium.launch({
    executablePath: chromiumBinary(),
    headless: true,
    // CI may run as root, where Chromium's sandbox refuses to start.
    args: ["--no-sandbox", "--disable-gpu", "--disable-background-networking", ...extraArgs],
  });
}

// A fresh page with the interface loaded and its bridge connected.
export async function openInterface(browser: Browser, url: string): Promise<{ page: Page; errors: string[] }> {
  const context = await browser.newContext({ viewport: { width: 1200, height: 800 } });
  const page = await context.newPage();
  const errors: string[] = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  page.on("console", (m) => {
    if (m.type() === "error") errors.push(m.text());
  });
  await page.goto(url);
  await page.getByTestId("title-bar").waitFor();
  return { page, errors };
}

// Runs git and answers its output, trimmed; throws when it fails.
export function git(cwd: string, ...args: string[]): string {
  const r = spawnSync("git", args, { cwd, encoding: "utf8", env: { ...process.env, LC_ALL: "C", GIT_TERMINAL_PROMPT: "0" } });
  if (r.status !== 0) throw new Error(`git ${args.join(" ")} failed: ${r.stderr}`);
  return r.stdout.trim();
}

// A repository with one commit on main, of `files` (path in the repository: content).
export function makeRepo(path: string, files: Record<string, string> = { "README.md": "hello\n" }, message = "first"): void {
  mkdirSync(path);
  git(path, "init", "-q", "-b", "main");
  git(path, "config", "user.email", "e2e@example.test");
  git(path, "config", "user.name", "E2E");
  for (const [name, content] of Object.entries(files)) {
    mkdirSync(dirname(join(path, name)), { recursive: true });
    writeFileSync(join(path, name), content);
  }
  git(path, "add", "--", ...Object.keys(files));
  git(path, "commit", "-q", "-m", message);
}

// A folder to put first on PATH, where `claude` is a fake agent from tests/fakes (by
// default the one that echoes each line it reads).
export function fakeAgentBin(folders: VornFolders, fake = "fake-agent-echo"): string {
  const bin = join(folders.root, "bin");
  mkdirSync(bin);
  copyFileSync(join(uiDir, "../tests/fakes", fake), join(bin, "claude"));
  chmodSync(join(bin, "claude"), 0o755);
  return bin;
}

// Opens a folder as a person does: "Open…", its path typed in, "Open". Answers the dialog,
// for a caller that waits for it to close.
export async function openWorkspace(page: Page, path: string): Promise<Locator> {
  await page.getByRole("button", { name: "Open…" }).click();
  const dialog = page.getByRole("dialog", { name: "Open workspace" });
  await dialog.getByLabel("Workspace path").fill(path);
  await dialog.getByRole("button", { name: "Open" }).click();
  return dialog;
}

export interface Suite {
  readonly folders: VornFolders;
  // The environment the program was started with, to start it again the same way.
  env: Record<string, string>;
  // A test that starts the program again assigns the new one here, so it is stopped too.
  vorn: Headless;
  browser: Browser;
}

export interface SuiteOptions {
  prefix?: string;
  // A fake agent from tests/fakes, first on PATH as `claude`.
  fakeAgent?: string;
  // Runs before the program starts (repositories, stored files); what it answers joins the
  // program's environment.
  prepare?: (folders: VornFolders) => Record<string, string> | void;
  browserArgs?: string[];
}

// One program on private folders and one browser for the enclosing describe block: started
// before its tests, closed after them, and the folders removed.
export function vornSuite(opts: SuiteOptions = {}): Suite {
  const folders = makeFolders(opts.prefix);
  const suite = { folders, env: {} } as Suite;
  beforeAll(async () => {
    const env: Record<string, string> = {};
    if (opts.fakeAgent) env.PATH = `${fakeAgentBin(folders, opts.fakeAgent)}:${process.env.PATH}`;
    Object.assign(env, opts.prepare?.(folders));
    suite.env = env;
    suite.vorn = await startHeadless({ folders, env });
    suite.browser = await launchBrowser(opts.browserArgs ?? ["--disable-3d-apis"]);
  });
  afterAll(async () => {
    await suite.browser?.close();
    await suite.vorn?.stop();
    rmSync(folders.root, { recursive: true, force: true });
  });
  return suite;
}
