import type { ComponentType } from "react";
import { DEFAULT_PANEL_MIN_WIDTH } from "./room";

export interface PanelProps {
  params?: Record<string, unknown>;
}

export interface PanelType {
  id: string;
  title: string;
  component: ComponentType<PanelProps>;
  // Alone in its group, the tab fills the whole tab bar.
  stretchWhenAlone?: boolean;
  // The narrowest its content reads well at; a column is never laid out narrower.
  minimumWidth?: number;
  // Shows a terminal the user keeps watching; other panels do not open in front of it.
  watched?: boolean;
  // Bound to something that ends with the program (a shell): not brought back after a restart.
  transient?: boolean;
  // The user closed a panel of this type (not called when it only moved).
  onClose?(params: Record<string, unknown>): void;
}

const types = new Map<string, PanelType>();

export function registerPanelType(t: PanelType): void {
  types.set(t.id, t);
}

export function panelType(id: string): PanelType | undefined {
  return types.get(id);
}

export function panelTypes(): PanelType[] {
  return [...types.values()];
}

export function panelMinWidth(id: string): number {
  return types.get(id)?.minimumWidth ?? DEFAULT_PANEL_MIN_WIDTH;
}

// Panel types whose single tab stretches over the tab bar.
export const STRETCHING_TYPES = new Set(["chat", "agents"]);

export function shouldStretch(componentIds: string[]): boolean {
  return componentIds.length === 1 && (STRETCHING_TYPES.has(componentIds[0]) || types.get(componentIds[0])?.stretchWhenAlone === true);
}
