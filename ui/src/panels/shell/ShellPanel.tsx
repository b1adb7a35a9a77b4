import { useShells } from "../../stores/shells";
import { TerminalView } from "../../components/LazyTerminalView";
import { shellSource } from "../../terminal/sources";
import type { PanelProps } from "../registry";

// One shell terminal; closing the panel ends the shell.
export function ShellPanel({ params }: PanelProps) {
  const shellId = typeof params?.shellId === "string" ? params.shellId : "";
  const shell = useShells((s) => s.shells[shellId]);
  if (!shell) return <div className="p-3 text-text-3">This shell is no longer running.</div>;
  return (
    <div className="flex h-full flex-col" data-testid="shell-view">
      {shell.exited && (
        <div className="border-b border-border-subtle px-2 py-0.5 text-[length:calc(var(--app-font-size)-2px)] text-text-3">
          The shell has exited.
        </div>
      )}
      <div className="min-h-0 flex-1">
        <TerminalView source={shellSource(shell.id, shell.exited)} autoFocus />
      </div>
    </div>
  );
}
