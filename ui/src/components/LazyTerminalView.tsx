import { lazy, Suspense, type ComponentProps } from "react";

// xterm.js and its WebGL renderer load with the first terminal shown, not with the page.
const Loaded = lazy(() => import("./TerminalView").then((m) => ({ default: m.TerminalView })));

export function TerminalView(props: ComponentProps<typeof Loaded>) {
  return (
    <Suspense fallback={<div data-testid="terminal-loading" className="h-full w-full bg-bg-0" />}>
      <Loaded {...props} />
    </Suspense>
  );
}
