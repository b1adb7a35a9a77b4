import { invoke } from "../bridge";

// The window has no system frame; these granted framework commands stand in
// for its title bar.
const WINDOW_LABEL = "main";

function windowCommand<T = null>(name: string): Promise<T> {
  return invoke<T>(`plugin:window|${name}`, { label: WINDOW_LABEL });
}

export const minimizeWindow = () => windowCommand("minimize");
export const toggleMaximizeWindow = () => windowCommand("toggle_maximize");
export const closeWindow = () => windowCommand("close");
export const startDragging = () => windowCommand("start_dragging");
export const isMaximized = () => windowCommand<boolean>("is_maximized");
export const isFocused = () => windowCommand<boolean>("is_focused");

// The native folder chooser; null when the user cancelled. Fails where there is
// no window (the headless mode).
export function chooseFolder(title: string): Promise<string | null> {
  return invoke<string | null>("plugin:dialog|open", { options: { directory: true, multiple: false, title } });
}
