// `vorn --headless` started for a benchmark, with a WebSocket on its bridge.
import { spawn } from "node:child_process";
import { createRequire } from "node:module";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { settle } from "./window_driver.mjs";

const root = resolve(dirname(fileURLToPath(import.meta.url)), "..");
const WebSocket = createRequire(join(root, "ui", "package.json"))("ws");

// Starts the program in a profile (`env`, run in its HOME) and connects once it says where
// its bridge is. stop() closes the socket and ends the program (killed after 10 s).
export async function openHeadless(vornBin, env) {
  const proc = spawn(vornBin, ["--headless", "--port", "0"], { env, cwd: env.HOME, stdio: ["ignore", "pipe", "ignore"] });
  const url = await new Promise((res, rej) => {
    let text = "";
    proc.stdout.setEncoding("utf8");
    proc.stdout.on("data", (d) => {
      text += d;
      const m = /VORN_HEADLESS_URL=(\S+)/.exec(text);
      if (m) res(new URL(m[1]));
    });
    proc.once("exit", (c) => rej(new Error(`headless vorn exited with ${c}`)));
  });
  const ws = new WebSocket(`ws://${url.host}/__bridge?token=${url.searchParams.get("token")}`);
  await new Promise((res, rej) => {
    ws.once("open", res);
    ws.once("error", rej);
  });
  return {
    proc,
    ws,
    async stop() {
      ws.terminate();
      const exited = new Promise((r) => proc.once("exit", r));
      proc.kill("SIGTERM");
      await Promise.race([exited, settle(10_000)]);
      if (proc.exitCode === null && proc.signalCode === null) proc.kill("SIGKILL");
    },
  };
}
