import { SettingsForm } from "../../components/SettingsForm";

export function SettingsPanel() {
  return (
    <div className="h-full overflow-auto p-4">
      <SettingsForm />
    </div>
  );
}
