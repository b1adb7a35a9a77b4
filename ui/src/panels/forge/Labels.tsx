import type { ForgeLabel } from "../../api/forge";

// A colour the forge gives ("d73a4a" or "#d73a4a") drawn as a dot; anything else is ignored.
function cssColor(c?: string): string | null {
  if (!c) return null;
  const hex = c.startsWith("#") ? c.slice(1) : c;
  return /^[0-9a-fA-F]{3}([0-9a-fA-F]{3})?$/.test(hex) ? `#${hex}` : null;
}

export function Labels({ labels }: { labels: ForgeLabel[] }) {
  if (!labels.length) return null;
  return (
    <span className="ml-1 inline-flex flex-wrap gap-1">
      {labels.map((l, i) => {
        const color = cssColor(l.color);
        return (
          <span
            key={`${l.name}-${i}`}
            data-testid="forge-label"
            className="inline-flex items-center gap-1 rounded-full border border-border-subtle px-1.5 text-[length:calc(var(--app-font-size)-3px)] text-text-1"
          >
            {color && <span aria-hidden="true" className="inline-block h-2 w-2 rounded-full" style={{ backgroundColor: color }} />}
            {l.name}
          </span>
        );
      })}
    </span>
  );
}
