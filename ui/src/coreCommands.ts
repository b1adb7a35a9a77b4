import { registerCommands } from "./palette";
import { useLayout } from "./stores/layout";
import { useUi } from "./stores/ui";
import { usePreferences } from "./stores/preferences";
import { THEMES } from "./theme";
import { actionPaletteCommands } from "./workbenchActions";

// The shell's own palette entries; feature areas register theirs the same way.
export function registerCoreCommands(): () => void {
  const offs = [
    registerCommands(() => {
      const { layouts } = useLayout.getState();
      const presets = Object.keys(layouts.presets).sort();
      return [
        {
          id: "layout.save",
          group: "Layout",
          title: "Save layout as preset…",
          keywords: ["layout", "preset"],
          prompt: { placeholder: "Preset name" },
          run: (name?: string) => useLayout.getState().savePreset(name ?? ""),
        },
        ...presets.map((p) => ({
          id: `layout.load.${p}`,
          group: "Layout",
          title: `Load preset: ${p}`,
          keywords: ["layout", "preset"],
          run: async () => {
            if (!(await useLayout.getState().loadPreset(p))) throw `Preset ${p} could not be loaded`;
          },
        })),
      ];
    }),
    registerCommands(actionPaletteCommands),
    registerCommands(() => [
      { id: "app.release-notes", group: "App", title: "Release notes", run: () => useUi.getState().setReleaseNotesOpen(true) },
      ...THEMES.map((t) => ({
        id: `theme.${t.id}`,
        group: "Theme",
        title: t.label,
        keywords: ["theme", "colour", "color"],
        run: () => usePreferences.getState().setTheme(t.id),
      })),
    ]),
  ];
  return () => offs.forEach((off) => off());
}
