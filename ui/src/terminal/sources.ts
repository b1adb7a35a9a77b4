import { listen } from "../bridge";
import * as agentsApi from "../api/agents";
import type { OutputChunk } from "../api/agents";
import { saveClipboardImage } from "../api/app";
import * as shellsApi from "../api/shells";
import { notePageResize, useAgents, type AgentEntry } from "../stores/agents";
import { FULL_RESET, joinSaved, OutputFeed } from "./feed";
import { quotePath } from "./dropPaste";
import { UserMessages } from "./userMessages";
import { useTitles } from "../stores/titles";
import { sendInOrder } from "./orderedInput";

// Where a terminal's content comes from and where its input goes. Agents and shells
// share one terminal component and differ only here.
export interface TerminalSource {
  // A new key makes the terminal start over.
  key: string;
  // No process takes input (a saved or stopped agent).
  readOnly: boolean;
  // Writes the content so far (`replay` set), then the live output, into `write`; returns
  // the unsubscribe.
  attach(write: (data: string, replay?: boolean) => void): () => void;
  input(data: string): void;
  resize(cols: number, rows: number): void;
  // Stores a pasted image and types its path.
  pasteImage?(bytes: Uint8Array): Promise<void>;
}

function warn(what: string) {
  return (e: unknown) => console.warn(`${what} failed`, e);
}

// The buffered output of `id` followed by its live stream, without repeating a chunk
// that was both buffered and sent while the buffer was fetched.
export function attachStream(
  id: string,
  event: "agent-output" | "shell-output",
  write: (data: string, replay?: boolean) => void,
  // Prepares the buffer before it is written.
  adjustTail: (tail: string) => string = (t) => t,
  // Done before the buffer is asked for.
  before: () => Promise<unknown> = () => Promise.resolve(),
): () => void {
  const feed = new OutputFeed(write);
  let cancelled = false;
  // Listen first: output after this point is either in the answer or arrives as an event.
  const off = listen<OutputChunk>(event, (p) => {
    if (!cancelled && p && p.agent_id === id && typeof p.data === "string") feed.live(p.data);
  });
  before()
    .catch(warn("preparing the terminal"))
    .then(() => (cancelled ? "" : agentsApi.getAgentTail(id)))
    .then(
      (tail) => !cancelled && feed.loaded(adjustTail(typeof tail === "string" ? tail : "")),
      (e) => {
        warn("get_agent_tail")(e);
        if (!cancelled) feed.loaded("");
      },
    );
  return () => {
    cancelled = true;
    off();
  };
}

// What the user sends each agent, for its inferred title.
const typed = new Map<string, UserMessages>();

function noteTyped(id: string, data: string): void {
  let messages = typed.get(id);
  if (!messages) typed.set(id, (messages = new UserMessages()));
  for (const m of messages.push(data)) void useTitles.getState().noteUserMessage(id, m);
}

export function agentSource(entry: AgentEntry): TerminalSource {
  const id = entry.info.id;
  const live = entry.live;
  const input = (data: string) => {
    if (!live) return;
    sendInOrder(`agent:${id}`, data, (d) => agentsApi.writePty(id, d), warn("write_pty"));
    noteTyped(id, data);
  };
  return {
    key: `agent:${id}:${entry.epoch}`,
    readOnly: !live,
    attach(write) {
      const saved = entry.savedBuffer;
      if (saved) write(saved, true);
      // The saved content is a former program's: the one running now starts on a clean terminal.
      const former = !!saved && live && !entry.savedFromRunning;
      if (former) write(FULL_RESET, true);
      return attachStream(
        id,
        "agent-output",
        write,
        (tail) => (former ? tail : joinSaved(saved, tail, entry.savedFromRunning).slice(saved.length)),
        // Commands may run in any order: the agent must be selected (its output sent
        // live) before its buffer is read, or what comes in between is shown nowhere.
        () => (live ? agentsApi.setSelectedAgent(id) : Promise.resolve()),
      );
    },
    input,
    resize(cols, rows) {
      useAgents.getState().setSize(cols, rows);
      if (!live) return;
      notePageResize(id);
      agentsApi.resizePty(id, cols, rows).catch(warn("resize_pty"));
    },
    async pasteImage(bytes) {
      if (!live) return;
      const path = await saveClipboardImage(bytes);
      input(quotePath(path));
    },
  };
}

export function shellSource(shellId: string, exited: boolean): TerminalSource {
  return {
    key: `shell:${shellId}`,
    readOnly: exited,
    attach: (write) => attachStream(shellId, "shell-output", write),
    input(data) {
      if (!exited) sendInOrder(`shell:${shellId}`, data, (d) => shellsApi.writeShell(shellId, d), warn("write_shell"));
    },
    resize(cols, rows) {
      if (!exited) shellsApi.resizeShell(shellId, cols, rows).catch(warn("resize_shell"));
    },
  };
}
