import { useEffect, useRef, useState } from "react";
import { AGENT_KINDS, type AgentKind, type Preferences } from "../api/preferences";
import { validateExtraArgs } from "../api/app";
import { usePreferences } from "../stores/preferences";
import { THEMES, MAX_FONT_SIZE, MIN_FONT_SIZE, clampFontSize } from "../theme";
import { AGENT_CATALOG, perKind } from "../agentCatalog";
import { FIXED_SHORTCUTS, SHORTCUTS, parseChord, shortcutLabel } from "../shortcuts";

type ArgChecks = Record<AgentKind, { pending: boolean; message: string | null }>;

const idle = (): ArgChecks => perKind(() => ({ pending: false, message: null }));

const fieldClass = "w-full rounded-sm border border-border bg-bg-0 px-2 py-1 text-text-0";

export function SettingsForm({ onDone }: { onDone?(): void }) {
  const prefs = usePreferences((s) => s.prefs);
  const update = usePreferences((s) => s.update);
  const [draft, setDraft] = useState<Preferences>(prefs);
  const [checks, setChecks] = useState<ArgChecks>(idle);
  const [saveError, setSaveError] = useState<string | null>(null);
  // Only the newest answer per field counts; older ones may arrive later.
  const seq = useRef<Record<AgentKind, number>>(perKind(() => 0));

  useEffect(() => setDraft(prefs), [prefs]);

  function setArgs(kind: AgentKind, text: string) {
    setDraft((d) => ({ ...d, agentExtraArgs: { ...d.agentExtraArgs, [kind]: text === "" ? null : text } }));
    const n = ++seq.current[kind];
    setChecks((c) => ({ ...c, [kind]: { pending: true, message: c[kind].message } }));
    validateExtraArgs(text).then(
      (message) => {
        if (seq.current[kind] === n) setChecks((c) => ({ ...c, [kind]: { pending: false, message } }));
      },
      (err: string) => {
        if (seq.current[kind] === n) setChecks((c) => ({ ...c, [kind]: { pending: false, message: String(err) } }));
      },
    );
  }

  const shortcutErrors = Object.entries(draft.shortcuts).filter(([, v]) => v !== "" && !parseChord(v));
  const blocked = AGENT_KINDS.some((k) => checks[k].pending || checks[k].message !== null) || shortcutErrors.length > 0;

  async function save() {
    setSaveError(null);
    const shortcuts = Object.fromEntries(Object.entries(draft.shortcuts).filter(([, v]) => v !== ""));
    try {
      await update({ ...draft, shortcuts, fontSize: clampFontSize(draft.fontSize) });
      onDone?.();
    } catch (e) {
      setSaveError(String(e));
    }
  }

  return (
    <form
      aria-label="Settings"
      className="flex flex-col gap-4"
      onSubmit={(e) => {
        e.preventDefault();
        if (!blocked) void save();
      }}
    >
      <label className="flex flex-col gap-1">
        <span className="text-text-2">Font size</span>
        <input
          type="number"
          min={MIN_FONT_SIZE}
          max={MAX_FONT_SIZE}
          value={draft.fontSize}
          onChange={(e) => setDraft({ ...draft, fontSize: Number(e.target.value) })}
          className={fieldClass}
        />
      </label>
      <label className="flex flex-col gap-1">
        <span className="text-text-2">Theme</span>
        <select value={draft.theme} onChange={(e) => setDraft({ ...draft, theme: e.target.value })} className={fieldClass}>
          {THEMES.map((t) => (
            <option key={t.id} value={t.id}>
              {t.label}
            </option>
          ))}
        </select>
      </label>
      <label className="flex flex-col gap-1">
        <span className="text-text-2">Default workspace</span>
        <input
          type="text"
          value={draft.agentDefaults.workspace}
          placeholder="/path/to/repository"
          onChange={(e) => setDraft({ ...draft, agentDefaults: { ...draft.agentDefaults, workspace: e.target.value } })}
          className={fieldClass}
        />
      </label>
      <fieldset className="flex flex-col gap-2">
        <legend className="mb-1 text-text-2">Extra arguments per agent kind</legend>
        {AGENT_CATALOG.map((a) => (
          <label key={a.kind} className="flex flex-col gap-1">
            <span className="text-text-1">{a.label}</span>
            <input
              type="text"
              aria-label={`${a.label} extra arguments`}
              aria-invalid={checks[a.kind].message !== null}
              value={draft.agentExtraArgs[a.kind] ?? ""}
              onChange={(e) => setArgs(a.kind, e.target.value)}
              className={fieldClass + " font-mono"}
            />
            {checks[a.kind].message && (
              <span role="alert" className="text-status-error">
                {checks[a.kind].message}
              </span>
            )}
          </label>
        ))}
      </fieldset>
      <fieldset className="flex flex-col gap-1">
        <legend className="mb-1 text-text-2">Shortcuts</legend>
        {SHORTCUTS.map((s) => (
          <label key={s.action} className="flex items-center justify-between gap-3">
            <span className="text-text-1">{s.description}</span>
            <input
              type="text"
              aria-label={`Shortcut: ${s.description}`}
              placeholder={shortcutLabel(s.keys)}
              value={draft.shortcuts[s.action] ?? ""}
              onChange={(e) => setDraft({ ...draft, shortcuts: { ...draft.shortcuts, [s.action]: e.target.value } })}
              className={fieldClass + " w-40 font-mono"}
            />
          </label>
        ))}
        {FIXED_SHORTCUTS.map((s) => (
          <div key={s.keys} className="flex justify-between text-text-3">
            <span>{s.description}</span>
            <span className="font-mono">{shortcutLabel(s.keys)}</span>
          </div>
        ))}
        {shortcutErrors.length > 0 && (
          <span role="alert" className="text-status-error">
            Not a valid shortcut: {shortcutErrors.map(([, v]) => v).join(", ")}
          </span>
        )}
      </fieldset>
      {saveError && (
        <span role="alert" className="text-status-error">
          {saveError}
        </span>
      )}
      <div className="flex justify-end gap-2">
        {onDone && (
          <button type="button" className="rounded-sm px-3 py-1 text-text-1 hover:bg-bg-2" onClick={onDone}>
            Cancel
          </button>
        )}
        <button
          type="submit"
          disabled={blocked}
          className="rounded-sm bg-accent px-3 py-1 text-bg-0 hover:bg-accent-hover disabled:opacity-50"
        >
          Save
        </button>
      </div>
    </form>
  );
}
