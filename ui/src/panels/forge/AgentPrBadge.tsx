import { useForge } from "../../stores/forge";
import { openUrl } from "./openUrl";

const STATE_TEXT: Record<string, string> = {
  PrCreated: "open",
  Merged: "merged",
  PrClosed: "closed",
};

// An agent's pull-request link with its state, for agent rows and headers. `prUrl` and
// `gitStatus` come from the agent record; events seen since then win.
export function AgentPrBadge({ agentId, prUrl, gitStatus }: { agentId: string; prUrl?: string | null; gitStatus?: string }) {
  const known = useForge((s) => s.agentPrs[agentId]);
  const url = known?.url ?? prUrl ?? null;
  if (!url) return null;
  const status = known?.status ?? gitStatus ?? "";
  const number = known?.number ?? /(\d+)\/?$/.exec(url)?.[1] ?? null;
  const state = STATE_TEXT[status] ?? "open";
  return (
    <button
      type="button"
      data-testid="agent-pr-badge"
      title={url}
      className="inline-flex items-center gap-1 rounded-sm px-1 text-[length:calc(var(--app-font-size)-2px)] text-accent hover:underline"
      onClick={() => openUrl(url)}
    >
      {number ? `PR #${number}` : "PR"}
      <span className="text-text-2">({state})</span>
    </button>
  );
}
