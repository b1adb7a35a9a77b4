import { create } from "zustand";
import { getProcessMetrics, type ProcessMetrics } from "../api/app";

interface MetricsState {
  metrics: ProcessMetrics | null;
  error: string | null;
  open: boolean;
  setOpen(open: boolean): void;
  refresh(): Promise<void>;
}

let seq = 0;

export const useMetrics = create<MetricsState>((set) => ({
  metrics: null,
  error: null,
  open: false,
  setOpen: (open) => set({ open }),
  async refresh() {
    const n = ++seq;
    try {
      const metrics = await getProcessMetrics();
      // An older answer arriving late must not replace a newer one.
      if (n === seq) set({ metrics, error: null });
    } catch (e) {
      if (n === seq) set({ error: String(e) });
    }
  },
}));

export function formatBytes(n: number): string {
  if (!Number.isFinite(n) || n < 0) return "–";
  const units = ["B", "KiB", "MiB", "GiB", "TiB"];
  let v = n;
  let u = 0;
  while (v >= 1024 && u < units.length - 1) {
    v /= 1024;
    u++;
  }
  return u === 0 ? `${v} B` : `${v.toFixed(1)} ${units[u]}`;
}
