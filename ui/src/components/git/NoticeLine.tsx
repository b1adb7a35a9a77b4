import type { Notice } from "../../stores/gitActions";

const tone: Record<Notice["kind"], string> = {
  ok: "text-status-success",
  warning: "text-status-waiting",
  error: "text-status-error",
};

export function NoticeLine({ notice, busy }: { notice: Notice | null; busy?: string | null }) {
  if (busy)
    return (
      <div role="status" className="text-xs text-text-2">
        {busy}
      </div>
    );
  if (!notice) return null;
  return (
    <div role={notice.kind === "error" ? "alert" : "status"} className={"whitespace-pre-wrap text-xs " + tone[notice.kind]}>
      {notice.text}
    </div>
  );
}
