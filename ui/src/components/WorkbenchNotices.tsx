import { useEffect, type ReactNode } from "react";
import { registerCommands } from "../palette";
import { handleCloseRequest } from "../closing";
import { discardSuspended } from "../discardChecks";
import { usePreferences } from "../stores/preferences";
import { useUpdates } from "../stores/updates";
import { useMetrics } from "../stores/metrics";
import { registerProtectedWorktrees, useOrphans } from "../stores/orphans";
import { agentName, useAgents } from "../stores/agents";
import { useSession } from "../stores/session";
import { useWriteThrough, startWriteThroughEvents } from "../stores/writeThrough";
import { startTitleEvents } from "../stores/titles";
import { startRunEvents } from "../stores/run";
import { useNotices } from "../stores/notices";
import { useLayout } from "../stores/layout";
import { revealTarget } from "../reveal";
import { MetricsDialog } from "./MetricsDialog";

const button = "rounded-sm bg-bg-2 px-2 py-0.5 text-text-1 hover:bg-bg-3 disabled:opacity-50";
const primary = "rounded-sm bg-accent px-2 py-0.5 text-bg-0 hover:bg-accent-hover disabled:opacity-50";

function Card({ testId, children }: { testId: string; children: ReactNode }) {
  return (
    <div
      role="status"
      data-testid={testId}
      className="pointer-events-auto flex flex-col gap-2 rounded-md border border-border bg-bg-1 p-3 text-sm shadow-xl"
    >
      {children}
    </div>
  );
}

function knownWorkspaces(): string[] {
  const prefs = usePreferences.getState().prefs;
  return [...useAgents.getState().workspaces, ...prefs.recentWorkspaces, prefs.agentDefaults.workspace].filter((w) => w.trim() !== "");
}

// Listed agents keep their worktrees, also saved ones that are not running.
function listedWorktrees(): string[] {
  return Object.values(useAgents.getState().agents).flatMap((e) => (e.info.worktree_path ? [e.info.worktree_path] : []));
}

// Start-up checks: updates once the preferences are read, orphans once the saved
// session is (its agents' worktrees are not orphans).
export function startStartupChecks(): () => void {
  let updatesChecked = false;
  let orphansScanned = false;
  const run = () => {
    const p = usePreferences.getState();
    if (!updatesChecked && p.loaded) {
      updatesChecked = true;
      if (p.prefs.autoCheckUpdates) void useUpdates.getState().check({ quiet: true });
    }
    if (!orphansScanned && p.loaded && useSession.getState().restored) {
      orphansScanned = true;
      void useOrphans.getState().scan(knownWorkspaces());
    }
  };
  void useUpdates.getState().loadRollback();
  const offs = [usePreferences.subscribe(run), useSession.subscribe(run), registerProtectedWorktrees(listedWorktrees)];
  run();
  return () => offs.forEach((off) => off());
}

// The scan asked for by the user says what it found, also when that is nothing.
export async function findLeftWorktrees(): Promise<void> {
  const say = useNotices.getState().push;
  const workspaces = knownWorkspaces();
  if (workspaces.length === 0) return say("No workspace to search: open a workspace first.", "info");
  await useOrphans.getState().scan(workspaces);
  const o = useOrphans.getState();
  if (o.error) return say(`Could not search for worktrees left by a crash: ${o.error}`);
  const removed = o.deletedCount > 0 ? ` ${o.deletedCount} without work ${o.deletedCount === 1 ? "was" : "were"} removed.` : "";
  if (o.recoverable.length === 0) say(`No worktrees with work left by a crash were found.${removed}`, "info");
  else
    say(
      `Found ${o.recoverable.length} worktree${o.recoverable.length === 1 ? "" : "s"} left by a crash: see Suspended agents.${removed}`,
      "info",
    );
}

// Entries for the selected agent: its scripts and its worktree in the file manager.
function agentEntries() {
  const { selectedId, agents } = useAgents.getState();
  const e = selectedId ? agents[selectedId] : undefined;
  if (!e || !e.info.worktree_path) return [];
  const id = e.info.id;
  const name = agentName(e);
  return [
    {
      id: "agent.run",
      group: "Agents",
      title: `Run scripts of ${name}`,
      keywords: ["run", "dev server"],
      run: () =>
        useLayout.getState().host?.openPanel?.({
          id: `run-${id}`,
          component: "run",
          title: `Run: ${name}`,
          params: { agentId: id, worktreePath: e.info.worktree_path, workspacePath: e.info.workspace_path ?? "", label: name },
        }),
    },
    {
      id: "agent.reveal",
      group: "Agents",
      title: `Reveal ${name} in File Manager`,
      run: async () => void (await revealTarget({ agentId: id }, ".")),
    },
  ];
}

export function registerWorkbenchCommands(): () => void {
  return registerCommands(() => {
    const prefs = usePreferences.getState().prefs;
    const updates = useUpdates.getState();
    return [
      { id: "app.check-updates", group: "App", title: "Check for updates", run: async () => void (await updates.check()) },
      ...(updates.update && updates.dismissed
        ? [{ id: "app.show-update", group: "App", title: `Show update ${updates.update.version}`, run: () => updates.restore() }]
        : []),
      {
        id: "app.auto-updates",
        group: "App",
        title: prefs.autoCheckUpdates ? "Turn automatic update checks off" : "Turn automatic update checks on",
        run: () => usePreferences.getState().update({ autoCheckUpdates: !prefs.autoCheckUpdates }),
      },
      {
        id: "app.metrics",
        group: "App",
        title: "Show memory use",
        keywords: ["metrics", "memory", "process"],
        run: () => useMetrics.getState().setOpen(true),
      },
      { id: "app.quit", group: "App", title: "Quit Vorn", keywords: ["exit"], run: () => handleCloseRequest() },
      {
        id: "view.run",
        group: "View",
        title: "Open run panel",
        keywords: ["run", "scripts", "dev server"],
        run: () => useLayout.getState().host?.openPanel?.({ id: "run", component: "run", title: "Run" }),
      },
      {
        id: "worktrees.orphans",
        group: "Worktrees",
        title: "Find worktrees left by a crash",
        keywords: ["orphan", "cleanup", "suspended"],
        run: () => findLeftWorktrees(),
      },
      ...agentEntries(),
      ...prefs.recentWorkspaces.map((w) => ({
        id: `workspace.reveal.${w}`,
        group: "Workspace",
        title: `Reveal in File Manager: ${w.split("/").filter(Boolean).pop() ?? w}`,
        keywords: [w],
        run: async () => void (await revealTarget({ workspacePath: w }, ".")),
      })),
    ];
  });
}

// A saved session that could not be read (all or part of it): what, and where the file went.
function SessionDamageNotice() {
  const damage = useSession((s) => s.damage);
  if (!damage) return null;
  return (
    <Card testId="session-damage">
      <div role="alert" className="text-status-error">
        {damage.text}
      </div>
      <div className="flex justify-end gap-2">
        {damage.blocked ? (
          <button type="button" className={button} onClick={() => void useSession.getState().saveOverDamaged()}>
            Save over it
          </button>
        ) : (
          <button type="button" className={button} onClick={() => useSession.getState().dismissDamage()}>
            OK
          </button>
        )}
      </div>
    </Card>
  );
}

function RollbackNotice() {
  const info = useUpdates((s) => s.rollback);
  if (!info) return null;
  return (
    <Card testId="rollback-notice">
      <div className="text-text-0">
        Version {info.current_version || "(unknown)"} kept crashing at start-up, so Vorn went back to version{" "}
        {info.previous_version || "(unknown)"}.
      </div>
      <div className="flex justify-end">
        <button type="button" className={button} onClick={() => useUpdates.getState().dismissRollback()}>
          OK
        </button>
      </div>
    </Card>
  );
}

function UpdateNotice() {
  const update = useUpdates((s) => s.update);
  const dismissed = useUpdates((s) => s.dismissed);
  const phase = useUpdates((s) => s.phase);
  const error = useUpdates((s) => s.error);
  const noRollback = useUpdates((s) => s.noRollback);
  const auto = usePreferences((s) => s.prefs.autoCheckUpdates);
  if (error && (!update || dismissed)) {
    return (
      <Card testId="update-error">
        <div role="alert" className="text-status-error">
          {error}
        </div>
        <div className="flex justify-end">
          <button type="button" className={button} onClick={() => useUpdates.setState({ error: null })}>
            Close
          </button>
        </div>
      </Card>
    );
  }
  if (!update || dismissed) return null;
  const u = useUpdates.getState();
  return (
    <Card testId="update-notice">
      <div className="text-text-0">
        {phase === "installed"
          ? `Version ${update.version} is installed. Restart to use it.`
          : `Version ${update.version} is available (you have ${update.currentVersion}).`}
      </div>
      {update.body && phase !== "installed" && <div className="max-h-24 overflow-auto whitespace-pre-wrap text-text-2">{update.body}</div>}
      {error && (
        <div role="alert" className="text-status-error">
          {error}
        </div>
      )}
      {noRollback && phase !== "installed" && (
        <div role="alert" data-testid="update-no-rollback" className="text-status-error">
          {noRollback}
        </div>
      )}
      <div className="flex flex-wrap justify-end gap-2">
        {phase === "installed" ? (
          <button type="button" className={primary} onClick={() => void u.restart()}>
            Restart now
          </button>
        ) : (
          <>
            {auto && (
              <button
                type="button"
                className={button}
                onClick={() =>
                  void usePreferences
                    .getState()
                    .update({ autoCheckUpdates: false })
                    .catch(() => undefined)
                }
              >
                Don't check automatically
              </button>
            )}
            <button type="button" className={button} disabled={phase === "installing"} onClick={() => u.dismiss()}>
              Later
            </button>
            {noRollback ? (
              <button
                type="button"
                className={primary}
                disabled={phase === "installing"}
                onClick={() => void u.install({ withoutRollback: true })}
              >
                {phase === "installing" ? "Installing…" : "Install without rollback"}
              </button>
            ) : (
              <button type="button" className={primary} disabled={phase === "installing"} onClick={() => void u.install()}>
                {phase === "installing" ? "Installing…" : "Install"}
              </button>
            )}
          </>
        )}
      </div>
    </Card>
  );
}

function UpdateChip() {
  const update = useUpdates((s) => s.update);
  const dismissed = useUpdates((s) => s.dismissed);
  if (!update || !dismissed) return null;
  return (
    <button
      type="button"
      data-testid="update-restore"
      className="pointer-events-auto self-end rounded-full border border-border bg-bg-1 px-3 py-0.5 text-xs text-accent"
      onClick={() => useUpdates.getState().restore()}
    >
      Update {update.version} available
    </button>
  );
}

function WriteThroughNotices() {
  const notices = useWriteThrough((s) => s.notices);
  const error = useWriteThrough((s) => s.error);
  return (
    <>
      {notices.map((n) => (
        <Card key={n.key} testId="write-through-notice">
          <div className="text-text-0">
            An agent changed <span className="font-mono">{n.rel_path}</span>, which is linked to your workspace: the change went into the
            workspace too.
          </div>
          {error && (
            <div role="alert" className="text-status-error">
              {error}
            </div>
          )}
          <div className="flex justify-end gap-2">
            <button type="button" className={button} onClick={() => useWriteThrough.getState().dismiss(n.key)}>
              Keep the link
            </button>
            {n.convertible && (
              <button type="button" className={primary} onClick={() => void useWriteThrough.getState().makePrivateCopy(n.key)}>
                Give the agent its own copy
              </button>
            )}
          </div>
        </Card>
      ))}
    </>
  );
}

function age(secs: number): string {
  if (secs <= 0) return "unknown";
  const d = Math.max(0, Date.now() / 1000 - secs);
  if (d < 3600) return `${Math.max(1, Math.round(d / 60))} min ago`;
  if (d < 86400) return `${Math.round(d / 3600)} h ago`;
  return `${Math.round(d / 86400)} days ago`;
}

function SuspendedAgents() {
  const list = useOrphans((s) => s.recoverable);
  const busy = useOrphans((s) => s.busy);
  const error = useOrphans((s) => s.error);
  const defaults = usePreferences((s) => s.prefs.agentDefaults);
  const extra = usePreferences((s) => s.prefs.agentExtraArgs);
  if (list.length === 0) return null;
  return (
    <Card testId="suspended-agents">
      <div className="flex items-center gap-2">
        <span className="flex-1 text-text-0">Suspended agents: worktrees left behind by agents that are no longer listed</span>
        <button
          type="button"
          aria-label="Close suspended agents"
          className="rounded-sm px-1 text-text-3 hover:bg-bg-3"
          onClick={() => useOrphans.getState().dismiss()}
        >
          ×
        </button>
      </div>
      <ul className="flex flex-col gap-1">
        {list.map((w) => (
          <li key={w.worktree_path} data-testid="suspended-agent" className="flex items-center gap-2">
            <span className="min-w-0 flex-1 truncate" title={w.worktree_path}>
              <span className="text-text-0">{w.animal_slug}</span>
              <span className="text-text-3">
                {" "}
                {w.branch ?? "no branch"}
                {w.has_uncommitted && (
                  <>
                    {" · uncommitted "}
                    <span className="text-status-success">+{w.insertions}</span>/<span className="text-status-error">−{w.deletions}</span>
                  </>
                )}
                {w.has_unmerged_commits ? " · unmerged commits" : ""}
                {!w.has_uncommitted && !w.has_unmerged_commits ? " · no uncommitted or unmerged work" : ""} · {age(w.last_activity)}
              </span>
            </span>
            <button
              type="button"
              className={primary}
              disabled={busy[w.worktree_path]}
              onClick={() =>
                void useOrphans.getState().resume(w, { agentType: defaults.agentType, extraArgsRaw: extra[defaults.agentType] })
              }
            >
              Resume
            </button>
            <button type="button" className={button} disabled={busy[w.worktree_path]} onClick={() => void discardSuspended(w)}>
              Discard
            </button>
          </li>
        ))}
      </ul>
      {error && (
        <div role="alert" className="text-status-error">
          {error}
        </div>
      )}
    </Card>
  );
}

function Messages() {
  const messages = useNotices((s) => s.messages);
  return (
    <>
      {messages.map((m) => (
        <Card key={m.id} testId="notice">
          <div className="flex items-start gap-2">
            <span
              role={m.kind === "error" ? "alert" : undefined}
              className={"flex-1 " + (m.kind === "error" ? "text-status-error" : "text-text-0")}
            >
              {m.text}
            </span>
            <button type="button" aria-label="Dismiss" className="text-text-3" onClick={() => useNotices.getState().dismiss(m.id)}>
              ×
            </button>
          </div>
        </Card>
      ))}
    </>
  );
}

// Notices of the workbench (rollback, updates, write-through, suspended
// agents) in one corner, plus the start-up checks that feed them.
export function WorkbenchNotices() {
  useEffect(() => {
    const offs = [startTitleEvents(), startWriteThroughEvents(), startRunEvents(), registerWorkbenchCommands(), startStartupChecks()];
    return () => offs.forEach((off) => off());
  }, []);
  return (
    <>
      {/* Above a dialog's backdrop: what happens while a dialog is open is read, not dimmed. */}
      <div data-testid="toasts" className="pointer-events-none fixed bottom-8 right-3 z-[1050] flex w-[420px] flex-col gap-2">
        <SessionDamageNotice />
        <RollbackNotice />
        <UpdateNotice />
        <UpdateChip />
        <WriteThroughNotices />
        <SuspendedAgents />
        <Messages />
      </div>
      <MetricsDialog />
    </>
  );
}
