import { useEffect, useMemo, useRef, useState, type KeyboardEvent } from "react";
import { allCommands, filterCommands, type PaletteCommand } from "../palette";
import { useUi } from "../stores/ui";

export function CommandPalette() {
  const open = useUi((s) => s.paletteOpen);
  if (!open) return null;
  return <PaletteBody />;
}

function PaletteBody() {
  const initial = useUi((s) => s.paletteQuery);
  const close = useUi((s) => s.closePalette);
  const [query, setQuery] = useState(initial);
  const [active, setActive] = useState(0);
  const [prompting, setPrompting] = useState<PaletteCommand | null>(null);
  // A step below the top list, with the steps above it to go back to.
  const [steps, setSteps] = useState<{ placeholder: string; commands: PaletteCommand[] }[]>([]);
  const step = steps.length ? steps[steps.length - 1] : null;
  const [error, setError] = useState<string | null>(null);
  const input = useRef<HTMLInputElement | null>(null);
  // What the user typed is not thrown away by a click beside the palette; Escape still closes it.
  const typed = useRef(false);

  const commands = useMemo(() => filterCommands(step ? step.commands : allCommands(), prompting ? "" : query), [query, prompting, step]);

  useEffect(() => input.current?.focus(), [prompting, step]);
  useEffect(() => setActive(0), [query]);

  async function run(cmd: PaletteCommand, text?: string) {
    try {
      await cmd.run(text);
      close();
    } catch (e) {
      setError(String(e));
    }
  }

  async function descend(cmd: PaletteCommand) {
    try {
      const list = await cmd.next!.commands();
      setSteps((s) => [...s, { placeholder: cmd.next!.placeholder, commands: list }]);
      setQuery("");
    } catch (e) {
      setError(String(e));
    }
  }

  function choose(cmd: PaletteCommand | undefined) {
    if (!cmd) return;
    setError(null);
    if (cmd.next) {
      void descend(cmd);
      return;
    }
    if (cmd.prompt) {
      setPrompting(cmd);
      setQuery("");
      return;
    }
    void run(cmd);
  }

  function onKeyDown(e: KeyboardEvent) {
    if (e.key === "Escape") {
      if (prompting) {
        setPrompting(null);
        setQuery("");
      } else if (step) {
        setSteps((s) => s.slice(0, -1));
        setQuery("");
      } else close();
    } else if (e.key === "ArrowDown" && !prompting) {
      setActive((a) => Math.min(a + 1, commands.length - 1));
    } else if (e.key === "ArrowUp" && !prompting) {
      setActive((a) => Math.max(a - 1, 0));
    } else if (e.key === "Enter") {
      if (prompting) void run(prompting, query);
      else choose(commands[active]);
    } else return;
    e.preventDefault();
    e.stopPropagation();
  }

  return (
    <div
      className="fixed inset-0 z-[1001] flex items-start justify-center bg-black/30 pt-[12vh]"
      onMouseDown={(e) => {
        if (!typed.current || input.current?.value === "") close();
        // The input keeps the keyboard and its caret.
        else e.preventDefault();
      }}
    >
      <div
        role="dialog"
        aria-label="Command palette"
        onMouseDown={(e) => e.stopPropagation()}
        className="w-[560px] overflow-hidden rounded-lg border border-border bg-bg-1 shadow-2xl"
      >
        <input
          ref={input}
          autoFocus
          role="combobox"
          aria-expanded={!prompting}
          aria-controls="palette-list"
          aria-label={prompting ? prompting.title : step ? step.placeholder : "Command"}
          value={query}
          placeholder={prompting ? prompting.prompt!.placeholder : step ? step.placeholder : "Type a command"}
          onChange={(e) => {
            typed.current = true;
            setQuery(e.target.value);
          }}
          onKeyDown={onKeyDown}
          className="w-full border-b border-border-subtle bg-transparent px-3 py-2 text-text-0 outline-none"
        />
        {error && (
          <div role="alert" className="px-3 py-1 text-status-error">
            {error}
          </div>
        )}
        {!prompting && (
          <ul id="palette-list" role="listbox" className="max-h-80 overflow-auto py-1">
            {commands.length === 0 && <li className="px-3 py-1 text-text-3">No matching commands</li>}
            {commands.map((c, i) => (
              <li
                key={c.id}
                role="option"
                aria-selected={i === active}
                onMouseEnter={() => setActive(i)}
                onClick={() => choose(c)}
                className={"flex cursor-default justify-between px-3 py-1 " + (i === active ? "bg-bg-2 text-text-0" : "text-text-1")}
              >
                <span>
                  {c.group && <span className="text-text-3">{c.group}: </span>}
                  {c.title}
                </span>
                {c.shortcut && <span className="text-text-3">{c.shortcut}</span>}
              </li>
            ))}
          </ul>
        )}
      </div>
    </div>
  );
}
