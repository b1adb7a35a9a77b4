import type { Notice } from "../../stores/gitActions";

const tone: Record<Notice["kind"], string> = {
  ok: "text-green-400",
  warning: "text-yellow-400",
  error: "text-red-400",
};

export function NoticeLine({ notice, busy }: { notice: Notice | null; busy?: string | null }) {
  if (busy) return <div role="status" className="text-xs text-text-2">{busy}</div>;
  if (!notice) return null;
  return (
    <div role={notice.kind === "error" ? "alert" : "status"} className={"whitespace-pre-wrap text-xs " + tone[notice.kind]}>
      {notice.text}
    </div>
  );
}
