import { useAttention } from "../../stores/attention";
import { agentSummary } from "../../components/TitleBar";

export function AgentsPanel() {
  const total = useAttention((s) => s.total);
  const ready = useAttention((s) => s.ready);
  return (
    <div className="flex h-full flex-col items-center justify-center gap-2 p-4 text-text-2">
      <div className="text-text-1">{agentSummary(total, ready)}</div>
      <div className="text-text-3">Start an agent from the command palette.</div>
    </div>
  );
}
