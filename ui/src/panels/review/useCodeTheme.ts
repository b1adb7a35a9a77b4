import { usePreferences } from "../../stores/preferences";
import { themeInfo, type CodeThemeName } from "../../theme";

// Code is highlighted in colours made for the background the interface shows.
export function useCodeTheme(): CodeThemeName {
  return usePreferences((s) => themeInfo(s.prefs.theme).codeTheme);
}
