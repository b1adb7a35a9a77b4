import { useEffect } from "react";
import { flushSync } from "react-dom";
import "./panels";
import { TitleBar } from "./components/TitleBar";
import { Sidebar } from "./components/Sidebar";
import { SidebarResizer } from "./components/SidebarResizer";
import { StatusBar } from "./components/StatusBar";
import { Workbench } from "./components/Workbench";
import { CommandPalette } from "./components/CommandPalette";
import { SettingsDialog } from "./components/SettingsDialog";
import { ReleaseNotesDialog } from "./components/ReleaseNotesDialog";
import { ClosingSplash } from "./components/ClosingSplash";
import { ContextMenuHost } from "./components/ContextMenu";
import { useLayout } from "./stores/layout";
import { usePreferences } from "./stores/preferences";
import { matchShortcut } from "./shortcuts";
import { runShortcutAction } from "./actions";
import { registerCoreCommands } from "./coreCommands";
import { useChangeCountsRefresh } from "./components/ChangeCounts";
import { startChangeEvents } from "./stores/changes";
import { startGitActionEvents } from "./stores/gitActions";
import { startFileIntents } from "./panelActions";
import { CreatePrDialog } from "./panels/forge/CreatePrDialog";
import { useForgeEvents } from "./stores/forge";
import { WorkbenchNotices } from "./components/WorkbenchNotices";
import { HookConsentDialog } from "./components/HookConsentDialog";
import { WorkspaceDialog } from "./components/WorkspaceDialog";
import { ConfirmDialog } from "./components/ConfirmDialog";
import { WorkspaceCheckDialog } from "./components/WorkspaceCheckDialog";
import { ConnectionLost } from "./components/ConnectionLost";
import { registerAgentCommands } from "./agentCommands";
import { setShellPresenter } from "./stores/shells";
import { startAttentionReports } from "./stores/agents";
import { useAgentKinds } from "./stores/agentKinds";

function showShellPanel(shellId: string): void {
  useLayout.getState().host?.openPanel?.({ id: `shell-${shellId}`, component: "shell", title: "Shell", params: { shellId } });
}

export function useGlobalShortcuts(): void {
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const action = matchShortcut(e, usePreferences.getState().prefs.shortcuts);
      if (!action) return;
      e.preventDefault();
      e.stopPropagation();
      // Drawn before the next key arrives, so what the user types at once after Ctrl+K
      // lands in the palette rather than in the terminal behind it.
      flushSync(() => runShortcutAction(action));
    };
    // Capture, so terminals and inputs cannot swallow the shell's shortcuts.
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, []);
}

export function App() {
  const zen = useLayout((s) => s.zen);
  const layoutsLoaded = useLayout((s) => s.loaded);
  useGlobalShortcuts();
  useEffect(() => registerCoreCommands(), []);
  useEffect(() => registerAgentCommands(), []);
  useEffect(() => startAttentionReports(), []);
  useEffect(() => void useAgentKinds.getState().load(), []);
  useEffect(() => {
    setShellPresenter(showShellPanel);
    return () => setShellPresenter(() => {});
  }, []);
  useEffect(() => startChangeEvents(), []);
  useEffect(() => startGitActionEvents(), []);
  useEffect(() => startFileIntents(), []);
  useChangeCountsRefresh();
  useForgeEvents();

  return (
    <div className="flex h-full w-full flex-col bg-bg-0 text-text-0">
      {!zen && <TitleBar />}
      <div className="flex min-h-0 flex-1">
        {!zen && <Sidebar />}
        {!zen && <SidebarResizer />}
        <main className="min-w-0 flex-1">{layoutsLoaded && <Workbench />}</main>
      </div>
      <StatusBar />
      <CommandPalette />
      <SettingsDialog />
      <ReleaseNotesDialog />
      <CreatePrDialog />
      <WorkbenchNotices />
      <HookConsentDialog />
      <WorkspaceDialog />
      <WorkspaceCheckDialog />
      <ContextMenuHost />
      <ConfirmDialog />
      <ClosingSplash />
      <ConnectionLost />
    </div>
  );
}
