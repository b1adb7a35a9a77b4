export interface ReleaseNote {
  version: string;
  date: string;
  title: string;
  changes: string[];
}

// Newest first; the first entry is the running version.
export const RELEASE_NOTES: readonly ReleaseNote[] = [
  {
    version: "0.2.4",
    date: "2025-06-20",
    title: "Linux desktop and headless mode",
    changes: [
      "Runs natively on Linux with its own title bar, menus and window buttons",
      "Headless mode serves the same interface and commands to a browser on the loopback address",
      "Six colour themes, including a light theme with its own terminal palette",
      "Command palette with layout presets that can be saved and loaded",
      "Zen mode hides the title bar and the sidebar with Ctrl+Shift+Z",
      "Closing the window shows a splash while terminals are shut down",
    ],
  },
  {
    version: "0.2.3",
    date: "2025-06-02",
    title: "Attention and notifications",
    changes: [
      "The title-bar bell and the task-bar badge count agents that wait for you",
      "The window flashes when an agent finishes while you work elsewhere",
      "Per-agent-kind extra command-line arguments are checked as you type",
    ],
  },
  {
    version: "0.2.2",
    date: "2025-05-14",
    title: "Files and source control",
    changes: [
      "Files panel with a fuzzy filter that browses an agent's worktree",
      "Diff viewer groups changes into uncommitted and committed",
      "Commit, merge and push from the git actions bar",
    ],
  },
  {
    version: "0.2.0",
    date: "2025-04-22",
    title: "Docked layout",
    changes: [
      "Panels can be dragged, resized and rearranged",
      "Tabs move between panels by drag and drop",
      "The layout adapts to narrow windows",
    ],
  },
  {
    version: "0.1.1",
    date: "2025-03-30",
    title: "Sessions",
    changes: [
      "Agents are saved with the session and restored at the next start",
      "Worktrees left by a crash come back as suspended agents",
    ],
  },
  {
    version: "0.1.0",
    date: "2025-03-10",
    title: "First release",
    changes: ["Run several coding agents side by side, each in its own git worktree", "Agent terminals with live output"],
  },
];
