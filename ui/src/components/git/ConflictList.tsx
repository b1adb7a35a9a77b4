import { conflictLabel, type ConflictInfo } from "../../api/gitActions";

export function ConflictList({ conflicts }: { conflicts: ConflictInfo[] }) {
  return (
    <ul aria-label="Conflicted files" className="my-2 max-h-48 overflow-auto rounded-sm border border-border-subtle bg-bg-0 text-xs">
      {conflicts.map((c) => (
        <li key={c.file_path} className="flex justify-between gap-2 px-2 py-1">
          <span className="truncate font-mono text-text-1">{c.file_path}</span>
          <span className="shrink-0 text-text-3">{conflictLabel[c.conflict_type] ?? c.conflict_type}</span>
        </li>
      ))}
    </ul>
  );
}
