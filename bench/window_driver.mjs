// The desktop window driven through WebKitWebDriver, for the window benchmarks: starts vorn
// as the driver's browser, runs scripts in its page, and names its processes.
import { spawn } from "node:child_process";
import { existsSync, mkdirSync, readFileSync } from "node:fs";
import { createServer } from "node:net";
import { join } from "node:path";
import { children } from "./proc.mjs";

export const driverBin = "/usr/bin/WebKitWebDriver";

export const settle = (ms) => new Promise((r) => setTimeout(r, ms));

export function comm(pid) {
  try {
    return readFileSync(`/proc/${pid}/comm`, "utf8").trim();
  } catch {
    return "";
  }
}

// The web processes of a window: WebKit's helper processes below it.
export function webProcesses(pid) {
  return children(pid).filter((c) => comm(c).startsWith("WebKit"));
}

// A fresh profile below `dir` (its home, settings, data and cache folders, and `bin` first on
// PATH for a fake agent program), for vorn driven by automation; `extra` is added.
export function profileEnv(dir, extra = {}) {
  for (const d of ["home", "config", "data", "cache", "bin"]) mkdirSync(join(dir, d), { recursive: true });
  const env = {
    ...process.env,
    HOME: join(dir, "home"),
    XDG_CONFIG_HOME: join(dir, "config"),
    XDG_DATA_HOME: join(dir, "data"),
    XDG_CACHE_HOME: join(dir, "cache"),
    PATH: `${join(dir, "bin")}:${process.env.PATH}`,
    RUST_LOG: "off",
    VORN_AUTOMATION: "1",
    ...extra,
  };
  delete env.VORN_BRIDGE_TOKEN;
  return env;
}

export async function waitFor(what, cond, ms = 120_000) {
  const end = Date.now() + ms;
  while (!(await cond())) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await settle(20);
  }
}

function freePort() {
  return new Promise((res) => {
    const s = createServer();
    s.listen(0, "127.0.0.1", () => {
      const port = s.address().port;
      s.close(() => res(port));
    });
  });
}

// Starts vorn (`vornBin`) in its window with `env` and waits for its page. `run` executes a
// script in the page and returns its value; `runAsync` one that ends by calling its last
// argument; `keys` types text into the focused element.
export async function openWindow(vornBin, env) {
  const port = await freePort();
  const driver = spawn(driverBin, [`--port=${port}`], { env, cwd: env.HOME, stdio: "ignore", detached: true });
  const base = `http://127.0.0.1:${port}`;
  const call = async (method, path, body) => {
    const r = await fetch(base + path, {
      method,
      headers: body ? { "content-type": "application/json" } : {},
      body: body ? JSON.stringify(body) : undefined,
    });
    return r.json();
  };
  await waitFor("the driver", async () => {
    try {
      return (await fetch(`${base}/status`)).ok;
    } catch {
      return false;
    }
  });
  const created = await call("POST", "/session", {
    capabilities: { alwaysMatch: { "webkitgtk:browserOptions": { binary: vornBin, args: [] } } },
  });
  const session = created?.value?.sessionId;
  if (!session) throw new Error(`no window session: ${JSON.stringify(created)}`);
  const run = async (script) => (await call("POST", `/session/${session}/execute/sync`, { script, args: [] }))?.value;
  const runAsync = async (script, args = []) =>
    (await call("POST", `/session/${session}/execute/async`, { script, args }))?.value;
  await waitFor("the page", async () => (await run("return document.readyState;")) === "complete");
  const pid = children(driver.pid).find((c) => comm(c) === "vorn");
  if (!pid) throw new Error("no vorn process below the driver");
  // Input as a person gives it: WebDriver actions reach the focused element as real events.
  const keys = async (text) => {
    const actions = [...text].flatMap((k) => [
      { type: "keyDown", value: k },
      { type: "keyUp", value: k },
    ]);
    return call("POST", `/session/${session}/actions`, { actions: [{ type: "key", id: "keyboard", actions }] });
  };
  return {
    pid,
    run,
    runAsync,
    keys,
    web: () => webProcesses(pid),
    async close() {
      try {
        await call("DELETE", `/session/${session}`);
      } catch {
        // The group is ended below either way.
      }
      try {
        process.kill(-driver.pid, "SIGKILL");
      } catch {
        // Already gone.
      }
      await waitFor("the window to close", () => !existsSync(`/proc/${pid}`) || comm(pid) === "", 10_000).catch(() => {});
    },
  };
}
