import { invoke } from "../bridge";

// The outside review tool's records, passed through as it wrote them.
export type GstackRecord = Record<string, unknown> | unknown[] | string | number | boolean | null;

export interface GstackSlug {
  slug: string;
  branch: string;
}

export function resolveGstackSlug(workspace: string): Promise<GstackSlug> {
  return invoke<GstackSlug>("resolve_gstack_slug", { workspace });
}

export function readGstackReviews(slug: string, branch: string): Promise<{ reviews: GstackRecord[] }> {
  return invoke<{ reviews: GstackRecord[] }>("read_gstack_reviews", { slug, branch });
}

export function readGstackTimeline(slug: string, branch: string): Promise<{ entries: GstackRecord[] }> {
  return invoke<{ entries: GstackRecord[] }>("read_gstack_timeline", { slug, branch });
}

export function checkGstackInstalled(): Promise<boolean> {
  return invoke<boolean>("check_gstack_installed");
}
