import { Dialog } from "./Dialog";
import { SettingsForm } from "./SettingsForm";
import { useUi } from "../stores/ui";

export function SettingsDialog() {
  const open = useUi((s) => s.settingsOpen);
  const close = useUi((s) => s.closeSettings);
  if (!open) return null;
  return (
    <Dialog title="Settings" onClose={close}>
      <SettingsForm onDone={close} />
    </Dialog>
  );
}
