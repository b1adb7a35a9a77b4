import { invoke } from "../../bridge";

// Web addresses go to the desktop's opener; nothing else is opened.
export function openUrl(url: string): void {
  if (!/^https?:\/\//.test(url)) return;
  void invoke("plugin:opener|open_url", { url }).catch(() => undefined);
}
