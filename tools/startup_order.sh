#!/usr/bin/env bash
# Writes tools/startup-order.txt: the program's functions that run from launch to the idle
# first screen, by their linker names. Optimized builds place them together (CMakeLists.txt).
# Run it again after larger changes to start-up, on one or more optimized builds (the list is
# the union of their runs, as their inlining differs):
#   tools/startup_order.sh build/vorn [more builds...]
# Needs valgrind, xvfb-run and dbus-run-session. Each run takes a minute or two.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
out="$here/tools/startup-order.txt"
[ $# -ge 1 ] || { echo "usage: $0 <vorn executable>..." >&2; exit 2; }
for tool in valgrind xvfb-run dbus-run-session python3; do
  command -v "$tool" >/dev/null || { echo "$0: $tool is needed" >&2; exit 1; }
done

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

run_one() {
  local bin="$1" n="$2"
  local profile="$work/profile$n"
  mkdir -p "$profile"/{home,config,data,cache}
  # The paint probe logs when the first screen is painted; a few idle seconds follow it.
  (cd "$profile/home" && env HOME="$profile/home" XDG_CONFIG_HOME="$profile/config" \
    XDG_DATA_HOME="$profile/data" XDG_CACHE_HOME="$profile/cache" VORN_BENCH_PAINT_PROBE=1 \
    xvfb-run -a dbus-run-session -- valgrind --tool=callgrind --demangle=no \
    --smc-check=all-non-file --callgrind-out-file="$work/cg$n.out" "$bin" \
    >"$work/log$n" 2>&1) &
  local runner=$!
  # Only the profiled program: it ends its web processes itself, and xvfb-run then its display.
  local stop=(pkill -INT -f "^[^ ]*valgrind[^ ]* .*--callgrind-out-file=$work/cg$n.out")
  for _ in $(seq 300); do
    grep -q "first screen painted" "$work/log$n" 2>/dev/null && break
    sleep 1
  done
  if ! grep -q "first screen painted" "$work/log$n"; then
    echo "$0: $bin never painted its first screen" >&2
    "${stop[@]}" || true
    wait "$runner" || true
    exit 1
  fi
  sleep 10
  "${stop[@]}" || true
  wait "$runner" || true
  [ -s "$work/cg$n.out" ] || { echo "$0: no profile from $bin" >&2; exit 1; }
}

n=0
for bin in "$@"; do
  n=$((n + 1))
  run_one "$(realpath "$bin")" "$n"
done

python3 - "$out" "$work"/cg*.out <<'PY'
import re, sys
names = set()
for path in sys.argv[2:]:
    objects, functions, current = {}, {}, None
    for line in open(path, errors="replace"):
        line = line.rstrip("\n")
        m = re.match(r"^(c?ob)=\((\d+)\)(?: (.*))?$", line)
        if m:
            if m.group(3) is not None:
                objects[m.group(2)] = m.group(3)
            if m.group(1) == "ob":
                current = objects[m.group(2)]
            continue
        m = re.match(r"^(c?fn)=\((\d+)\)(?: (.*))?$", line)
        if m:
            if m.group(3) is not None:
                functions[m.group(2)] = m.group(3)
            if m.group(1) == "fn" and current and current.endswith("/vorn"):
                # A recursion level ("'2") is not part of the name.
                names.add(re.sub(r"'\d+$", "", functions[m.group(2)]))
names = sorted(n for n in names if not n.startswith("0x") and n != "(below main)")
with open(sys.argv[1], "w") as f:
    f.write("# Written by tools/startup_order.sh; the linker places these functions first.\n")
    f.write("\n".join(names) + "\n")
print(f"{len(names)} functions")
PY
