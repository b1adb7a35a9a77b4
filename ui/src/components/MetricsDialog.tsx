import { useEffect } from "react";
import { Dialog } from "./Dialog";
import { formatBytes, useMetrics } from "../stores/metrics";

// Memory of the program and of the web view's processes, refreshed while open.
export function MetricsDialog() {
  const open = useMetrics((s) => s.open);
  const metrics = useMetrics((s) => s.metrics);
  const error = useMetrics((s) => s.error);
  useEffect(() => {
    if (!open) return;
    void useMetrics.getState().refresh();
    const timer = setInterval(() => void useMetrics.getState().refresh(), 2000);
    return () => clearInterval(timer);
  }, [open]);
  if (!open) return null;
  const rows: [string, string][] = metrics
    ? [
        ["Vorn resident memory", formatBytes(metrics.vorn_working_set_bytes)],
        ["Vorn page faults", String(metrics.vorn_page_fault_count)],
        ["Web view processes", String(metrics.webview2_child_count)],
        ["Web view resident memory", formatBytes(metrics.webview2_total_working_set_bytes)],
        ["Web view page faults", String(metrics.webview2_total_page_fault_count)],
        ["Total resident memory", formatBytes(metrics.vorn_working_set_bytes + metrics.webview2_total_working_set_bytes)],
      ]
    : [];
  return (
    <Dialog title="Memory use" onClose={() => useMetrics.getState().setOpen(false)}>
      {error && (
        <div role="alert" className="text-status-error">
          {error}
        </div>
      )}
      {!metrics && !error && <div className="text-text-3">Measuring…</div>}
      <table data-testid="metrics" className="w-full text-sm">
        <tbody>
          {rows.map(([k, v]) => (
            <tr key={k}>
              <th scope="row" className="py-0.5 text-left font-normal text-text-2">
                {k}
              </th>
              <td className="text-right font-mono text-text-0">{v}</td>
            </tr>
          ))}
        </tbody>
      </table>
    </Dialog>
  );
}
