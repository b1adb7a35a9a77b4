import { useHooks } from "../stores/hooks";
import { Dialog } from "./Dialog";
import type { HookRun } from "../stores/hooks";

function RunResult({ run }: { run: HookRun }) {
  const o = run.outcome;
  return (
    <section data-testid="hook-run" className="flex flex-col gap-1">
      <div className="text-text-1">{run.pending.worktree_path}</div>
      {run.error && <div role="alert" className="text-status-error">{run.error}</div>}
      {o && (
        <>
          <div className={o.exit_code === 0 && !o.timed_out ? "text-status-success" : "text-status-error"}>
            {o.timed_out ? "Stopped at the time limit" : `Exit code ${o.exit_code ?? "unknown"}`}
          </div>
          {(o.stdout_tail || o.stderr_tail) && (
            <pre className="max-h-40 overflow-auto rounded-sm bg-bg-0 p-2 font-mono text-[11px] text-text-1">{o.stdout_tail + o.stderr_tail}</pre>
          )}
          <div className="text-[11px] text-text-3">Log: {o.log_path}</div>
        </>
      )}
    </section>
  );
}

// Asks before a repository's setup script runs in a new worktree, showing exactly
// what would run.
export function HookConsentDialog() {
  const head = useHooks((s) => s.queue[0]);
  const waiting = useHooks((s) => s.queue.length);
  const busy = useHooks((s) => s.busy);
  const runs = useHooks((s) => s.runs);
  const error = useHooks((s) => s.error);
  const { decide, dismissRuns, postpone } = useHooks.getState();

  if (!head && runs.length === 0) return null;
  if (!head) {
    return (
      <Dialog title="Setup script" onClose={dismissRuns} wide>
        <div className="flex flex-col gap-3">
          {runs.map((r, i) => (
            <RunResult key={i} run={r} />
          ))}
          <div className="flex justify-end">
            <button type="button" className="rounded-sm bg-bg-2 px-3 py-1 text-text-1 hover:bg-bg-3" onClick={dismissRuns}>
              Close
            </button>
          </div>
        </div>
      </Dialog>
    );
  }
  const btn = "rounded-sm px-3 py-1 disabled:opacity-50";
  return (
    <Dialog title="Run the repository's setup script?" onClose={postpone} wide>
      <div className="flex flex-col gap-3" data-testid="hook-consent">
        <p className="text-text-1">
          The repository <span className="font-mono">{head.source_path}</span> has a setup script that would run in the new worktree{" "}
          <span className="font-mono">{head.worktree_path}</span>. It runs only with your consent to exactly this content.
        </p>
        <dl className="grid grid-cols-[auto_1fr] gap-x-3 text-[12px]">
          <dt className="text-text-3">Script</dt>
          <dd className="font-mono text-text-0">{head.rel_path}</dd>
          <dt className="text-text-3">Shell</dt>
          <dd className="text-text-0">{head.shell}</dd>
          <dt className="text-text-3">Size</dt>
          <dd className="text-text-0">{head.size} bytes</dd>
          <dt className="text-text-3">SHA-256</dt>
          <dd data-testid="hook-hash" className="break-all font-mono text-text-0">
            {head.hash}
          </dd>
        </dl>
        <pre data-testid="hook-contents" className="max-h-72 overflow-auto rounded-sm border border-border-subtle bg-bg-0 p-2 font-mono text-[11px] text-text-0">
          {head.contents}
        </pre>
        {error && (
          <div role="alert" className="text-status-error">
            {error}
          </div>
        )}
        {runs.map((r, i) => (
          <RunResult key={i} run={r} />
        ))}
        <div className="flex items-center justify-end gap-2">
          {waiting > 1 && <span className="flex-1 text-text-3">{waiting - 1} more waiting</span>}
          <button type="button" className={btn + " text-status-error hover:bg-bg-2"} disabled={busy} onClick={() => void decide("deny")}>
            Deny
          </button>
          <button type="button" className={btn + " bg-bg-2 text-text-1 hover:bg-bg-3"} disabled={busy} onClick={() => void decide("allow_once")}>
            Allow once
          </button>
          <button type="button" className={btn + " bg-accent text-bg-0 hover:bg-accent-hover"} disabled={busy} onClick={() => void decide("allow_always")}>
            Always allow
          </button>
        </div>
      </div>
    </Dialog>
  );
}
