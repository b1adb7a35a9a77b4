import { Dialog } from "./Dialog";
import { RELEASE_NOTES } from "../releaseNotes";
import { useUi } from "../stores/ui";

export function ReleaseNotesDialog() {
  const open = useUi((s) => s.releaseNotesOpen);
  const setOpen = useUi((s) => s.setReleaseNotesOpen);
  if (!open) return null;
  return (
    <Dialog title="Release notes" onClose={() => setOpen(false)} wide>
      {RELEASE_NOTES.map((n) => (
        <section key={n.version} className="mb-4">
          <h3 className="text-text-0">
            <span className="font-semibold">{n.version}</span> — {n.title} <span className="text-text-3">{n.date}</span>
          </h3>
          <ul className="mt-1 list-disc pl-5 text-text-1">
            {n.changes.map((c) => (
              <li key={c}>{c}</li>
            ))}
          </ul>
        </section>
      ))}
    </Dialog>
  );
}
