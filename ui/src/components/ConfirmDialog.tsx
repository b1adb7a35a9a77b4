import { useEffect, useRef } from "react";
import { Dialog } from "./Dialog";
import { useConfirm } from "../stores/confirm";

// Asks before an action that discards work, naming what would be lost.
export function ConfirmDialog() {
  const question = useConfirm((s) => s.question);
  const cancel = useRef<HTMLButtonElement | null>(null);
  useEffect(() => {
    // The safe answer has the focus, so Enter never destroys work by accident.
    if (question) cancel.current?.focus();
  }, [question]);
  if (!question) return null;
  const answer = useConfirm.getState().answer;
  return (
    <Dialog title={question.title} onClose={() => answer(false)}>
      <ul className="mb-3 list-disc space-y-1 pl-5 text-xs text-text-1">
        {question.lines.map((l, i) => (
          <li key={i} className="break-words">
            {l}
          </li>
        ))}
      </ul>
      <div className="flex justify-end gap-2">
        <button
          ref={cancel}
          type="button"
          className="rounded-sm border border-border px-3 py-1 text-xs text-text-1 hover:bg-bg-2"
          onClick={() => answer(false)}
        >
          Cancel
        </button>
        <button type="button" className="rounded-sm bg-status-error px-3 py-1 text-xs text-bg-0" onClick={() => answer(true)}>
          {question.confirmLabel}
        </button>
      </div>
    </Dialog>
  );
}
