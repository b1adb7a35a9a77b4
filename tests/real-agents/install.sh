#!/usr/bin/env bash
# Installs the agent programs the workbench runs (Claude Code and Codex, at the versions
# pinned in package-lock.json beside this script) into <build folder>/real-agents, from the
# npm registry, for the tests that run the real programs. Never installs anything globally.
# Kimi's program is published only on PyPI, which this setup does not reach: it is left out.
# Usage: tests/real-agents/install.sh <build folder>
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="${1:?usage: $0 <build folder>}"
# shellcheck source=../../scripts/lib/node-path
. "$here/../../scripts/lib/node-path"
dest="$(mkdir -p "$build" && cd "$build" && pwd)/real-agents"
mkdir -p "$dest"
if cmp -s "$here/package-lock.json" "$dest/package-lock.json" \
   && [ -x "$dest/node_modules/.bin/claude" ] && [ -x "$dest/node_modules/.bin/codex" ]; then
  echo "real agents: already installed in $dest"
  exit 0
fi
cp "$here/package.json" "$here/package-lock.json" "$dest/"
cd "$dest"
# Claude Code's install step puts its native program in place of a placeholder.
npm ci --no-audit --no-fund --foreground-scripts
"$dest/node_modules/.bin/claude" --version
"$dest/node_modules/.bin/codex" --version
echo "real agents: installed in $dest"
