import { create } from "zustand";
import { listen } from "../bridge";
import { checkPort, detectProject, killShell, spawnShell, writeShell, type ProjectInfo } from "../api/run";
import { installAssetLink, matchAssetErrors, type LinkMode, type MissingFileHit } from "../api/assetLinks";
import { openUrl } from "../panels/forge/openUrl";
import { usePreferences } from "./preferences";

// Where a script runs: an agent's worktree (with its workspace, so missing
// assets can be linked) or a workspace itself.
export interface RunTarget {
  key: string;
  cwd: string;
  workspacePath: string | null;
  label: string;
}

export type RunStatus = "idle" | "starting" | "running" | "exited";

export interface RunSession {
  target: RunTarget;
  info: ProjectInfo | null;
  script: string | null;
  shellId: string | null;
  status: RunStatus;
  urls: string[];
  output: string[];
  // Unfinished last line of the output, completed by the next chunk.
  partial: string;
  autoOpened: boolean;
  missing: MissingFileHit[];
  linked: Record<string, LinkMode>;
  notice: string | null;
  error: string | null;
}

export const MAX_OUTPUT_LINES = 400;

const ESCAPES = /\x1b\[[0-?]*[ -/]*[@-~]|\x1b\][^\x07\x1b]*(?:\x07|\x1b\\)|\x1b[@-Z\\-_]/g;

export function stripEscapes(text: string): string {
  return text.replace(ESCAPES, "");
}

// The host may be a bracketed IPv6 address; brackets and parentheses end the path.
const URL_RE = /\bhttps?:\/\/(?:\[[0-9A-Fa-f:.]+\]|[^\s"'<>`()[\]/]+)[^\s"'<>`()[\]]*/g;

// Addresses a development server prints, in order, without repeats.
export function extractUrls(line: string): string[] {
  const out: string[] = [];
  for (const m of stripEscapes(line).matchAll(URL_RE)) {
    const url = m[0].replace(/[.,;:]+$/, "");
    if (!out.includes(url)) out.push(url);
  }
  return out;
}

// A server bound to every address is reached through the loopback name.
export function browsableUrl(url: string): string {
  return url.replace(/^(https?:\/\/)(?:0\.0\.0\.0|\[::\])(?=[:/]|$)/, "$1localhost");
}

export function urlPort(url: string): number | null {
  try {
    const u = new URL(url);
    if (u.port) return Number(u.port);
    return u.protocol === "https:" ? 443 : 80;
  } catch {
    return null;
  }
}

// Cheap test before asking the native side to match error texts.
const MISSING_HINT = /ENOENT|No such file or directory|unable to open database file|os error 2/i;

function fresh(target: RunTarget): RunSession {
  return {
    target,
    info: null,
    script: null,
    shellId: null,
    status: "idle",
    urls: [],
    output: [],
    partial: "",
    autoOpened: false,
    missing: [],
    linked: {},
    notice: null,
    error: null,
  };
}

interface RunState {
  sessions: Record<string, RunSession>;
  detect(target: RunTarget): Promise<void>;
  start(key: string, scriptName: string): Promise<boolean>;
  stop(key: string): Promise<void>;
  restart(key: string): Promise<boolean>;
  receiveOutput(shellId: string, data: string): void;
  shellExited(shellId: string): void;
  openChip(key: string, url: string): Promise<void>;
  linkMissing(key: string, hit: MissingFileHit): Promise<LinkMode | null>;
}

function patch(key: string, change: Partial<RunSession> | ((s: RunSession) => Partial<RunSession>)) {
  const s = useRun.getState().sessions[key];
  if (!s) return;
  const c = typeof change === "function" ? change(s) : change;
  useRun.setState({ sessions: { ...useRun.getState().sessions, [key]: { ...s, ...c } } });
}

function sessionOfShell(shellId: string): RunSession | undefined {
  return Object.values(useRun.getState().sessions).find((s) => s.shellId === shellId);
}

async function lookForMissingAssets(key: string, lines: string[]) {
  const s = useRun.getState().sessions[key];
  if (!s || !s.target.workspacePath) return;
  const text = lines.join("\n");
  if (!MISSING_HINT.test(text)) return;
  try {
    const hits = await matchAssetErrors(text, s.target.cwd, s.target.workspacePath);
    patch(key, (cur) => {
      const known = new Set(cur.missing.map((h) => h.rel_path));
      return { missing: [...cur.missing, ...hits.filter((h) => !known.has(h.rel_path) && !(h.source_rel in cur.linked))] };
    });
  } catch (e) {
    console.warn("missing-asset matching failed", e);
  }
}

export const useRun = create<RunState>((set, get) => ({
  sessions: {},
  async detect(target) {
    const existing = get().sessions[target.key];
    set({ sessions: { ...get().sessions, [target.key]: existing ? { ...existing, target } : fresh(target) } });
    try {
      const info = await detectProject(target.cwd);
      const remembered = usePreferences.getState().prefs.lastRunCommands?.[target.cwd];
      patch(target.key, (s) => ({
        info,
        script:
          s.script ??
          (typeof remembered === "string" && info.scripts.some((x) => x.name === remembered)
            ? remembered
            : (info.scripts[0]?.name ?? null)),
      }));
    } catch (e) {
      patch(target.key, { error: String(e) });
    }
  },
  async start(key, scriptName) {
    const s = get().sessions[key];
    if (!s || s.status === "starting" || s.status === "running") return false;
    const script = s.info?.scripts.find((x) => x.name === scriptName);
    if (!script) return false;
    patch(key, {
      script: scriptName,
      status: "starting",
      urls: [],
      output: [],
      partial: "",
      autoOpened: false,
      missing: [],
      notice: null,
      error: null,
    });
    const prefs = usePreferences.getState().prefs;
    try {
      const port = await checkPort(prefs.basePort);
      if (!port.available) patch(key, { notice: `Port ${prefs.basePort} is already in use; the server may choose another one.` });
    } catch {
      // Only a hint; the run goes on without it.
    }
    let shellId: string;
    try {
      shellId = (await spawnShell(s.target.cwd)).shell_id;
    } catch (e) {
      patch(key, { status: "idle", error: String(e) });
      return false;
    }
    patch(key, { shellId, status: "running" });
    try {
      await writeShell(shellId, `${script.command}\r`);
    } catch (e) {
      patch(key, { error: String(e) });
    }
    const last = { ...(prefs.lastRunCommands ?? {}) };
    if (last[s.target.cwd] !== scriptName) {
      void usePreferences
        .getState()
        .update({ lastRunCommands: { ...last, [s.target.cwd]: scriptName } })
        .catch(() => undefined);
    }
    return true;
  },
  async stop(key) {
    const s = get().sessions[key];
    if (!s?.shellId) return;
    const shellId = s.shellId;
    patch(key, { shellId: null, status: "exited" });
    try {
      await killShell(shellId);
    } catch (e) {
      // Already gone is as good as stopped.
      if (!String(e).startsWith("Shell not found")) patch(key, { error: String(e) });
    }
  },
  async restart(key) {
    const s = get().sessions[key];
    if (!s?.script) return false;
    const script = s.script;
    await get().stop(key);
    return get().start(key, script);
  },
  receiveOutput(shellId, data) {
    const s = sessionOfShell(shellId);
    if (!s) return;
    const text = s.partial + stripEscapes(data).replace(/\r\n/g, "\n");
    const parts = text.split(/[\n\r]/);
    const partial = parts.pop() ?? "";
    const lines = parts.filter((l) => l.trim() !== "");
    if (lines.length === 0 && partial === s.partial) return;
    const urls = [...s.urls];
    for (const l of lines) for (const u of extractUrls(l)) if (!urls.includes(u)) urls.push(u);
    let autoOpened = s.autoOpened;
    if (!autoOpened && urls.length > 0 && usePreferences.getState().prefs.autoOpenRunUrl) {
      autoOpened = true;
      openUrl(browsableUrl(urls[0]));
    }
    patch(s.target.key, { partial, urls, autoOpened, output: [...s.output, ...lines].slice(-MAX_OUTPUT_LINES) });
    if (lines.length > 0) void lookForMissingAssets(s.target.key, lines);
  },
  shellExited(shellId) {
    const s = sessionOfShell(shellId);
    if (!s) return;
    const rest = s.partial.trim() === "" ? [] : [s.partial];
    patch(s.target.key, { shellId: null, status: "exited", partial: "", output: [...s.output, ...rest].slice(-MAX_OUTPUT_LINES) });
  },
  async openChip(key, url) {
    const port = urlPort(browsableUrl(url));
    if (port !== null) {
      try {
        // A free port means nothing listens there any more.
        if ((await checkPort(port)).available) {
          patch(key, { notice: `Nothing is listening on port ${port}.` });
          return;
        }
      } catch {
        // Open anyway; the browser will tell.
      }
    }
    openUrl(browsableUrl(url));
  },
  async linkMissing(key, hit) {
    const s = get().sessions[key];
    if (!s || !s.target.workspacePath) return null;
    try {
      const mode = await installAssetLink(s.target.cwd, s.target.workspacePath, hit.source_rel, hit.is_dir);
      patch(key, (cur) => ({
        linked: { ...cur.linked, [hit.source_rel]: mode },
        missing: cur.missing.filter((h) => h.rel_path !== hit.rel_path),
      }));
      return mode;
    } catch (e) {
      patch(key, { error: String(e) });
      return null;
    }
  },
}));

export function startRunEvents(): () => void {
  const offs = [
    listen<{ agent_id?: unknown; data?: unknown }>("shell-output", (p) => {
      if (p && typeof p.agent_id === "string" && typeof p.data === "string") useRun.getState().receiveOutput(p.agent_id, p.data);
    }),
    listen<{ id?: unknown }>("shell-exited", (p) => {
      if (p && typeof p.id === "string") useRun.getState().shellExited(p.id);
    }),
  ];
  return () => offs.forEach((off) => off());
}

export function resetRunForTests(): void {
  useRun.setState({ sessions: {} });
}
