#!/usr/bin/env bash
# clang-tidy with the repository's .clang-tidy over the program's C++ (base/, platform/, packages/,
# src/, tools/, app/; the tests and benchmarks are not held to it); any warning fails.
#
#   scripts/tidy.sh [--all] [build-dir]
#
# By default it checks the translation units that changed since the commit named in .ci/tidy-base
# (the last tree checked whole and found clean), including uncommitted and new files, and for each
# changed header one unit that includes it (found in the build's dependency records); a change of
# .clang-tidy checks them all. --all checks every unit; after a clean --all, record HEAD in
# .ci/tidy-base. Needs a built tree (build/ by default) for compile_commands.json, the generated
# headers and the dependency records.
set -euo pipefail
cd "$(dirname "$0")/.."
all=0
if [[ ${1:-} == --all ]]; then all=1; shift; fi
build=${1:-build}
tidy=${LM_CLANG_TIDY:-clang-tidy-14}
base=$(tr -d '[:space:]' <.ci/tidy-base)
if ((!all)) && ! git cat-file -e "$base^{commit}" 2>/dev/null; then
  echo "tidy: the base commit $base is not in this clone; checking the whole tree" >&2
  all=1
fi
changed=""
if ((!all)); then
  changed=$({ git diff --name-only "$base" --; git ls-files --others --exclude-standard; } | sort -u)
fi

# The units to check, one absolute path per line: every program unit of the compilation database,
# or the changed ones and, for each changed header, one unit that includes it (the unit of the same
# name where there is one): clang-tidy reports a header's findings through any unit that includes
# it, so one is enough, and a change to a widely included header does not check the whole tree.
units=$(ninja -C "$build" -t deps | python3 -c '
import json, os, sys
build, root = os.path.abspath(sys.argv[1]), os.getcwd()
check_all, changed = sys.argv[2] == "1", sys.argv[3]
deps = sys.stdin.read().splitlines()  # all of it, so the writer never meets a closed pipe
program = ("base/", "platform/", "packages/", "src/", "tools/", "app/")
changed = {os.path.join(root, p) for p in changed.split("\n") if p}
units = {}
for entry in json.load(open(os.path.join(build, "compile_commands.json"))):
    source = os.path.normpath(os.path.join(entry["directory"], entry["file"]))
    if os.path.relpath(source, root).startswith(program):
        output = entry.get("output") or entry["command"].split(" -o ", 1)[1].split(" ", 1)[0]
        units[os.path.normpath(os.path.join(entry["directory"], output))] = source
# A change of the checks themselves reaches every unit.
check_all = check_all or os.path.join(root, ".clang-tidy") in changed
selected = set(units.values()) if check_all else {s for s in units.values() if s in changed}
if not check_all:
    includers = {}  # changed header -> the units that include it
    unit = None
    for line in deps:
        if not line.startswith(" "):
            unit = units.get(os.path.normpath(os.path.join(build, line.split(":", 1)[0])))
            continue
        header = os.path.normpath(os.path.join(build, line.strip()))
        if unit and header in changed and header != unit:
            includers.setdefault(header, []).append(unit)
    for header, users in includers.items():
        stem = os.path.splitext(header)[0]
        same = [u for u in users if os.path.splitext(u)[0] == stem]
        if not selected.intersection(users):
            selected.add(same[0] if same else min(users))
print("\n".join(sorted(selected)))
' "$build" "$all" "$changed")

if [[ -z $units ]]; then
  echo "tidy: no program unit changed since $base" >&2
  exit 0
fi
echo "tidy: checking $(wc -l <<<"$units") units" >&2
# Each unit's findings are shown when it has any; the check fails if one has.
xargs -d '\n' -P "$(nproc)" -n 1 sh -c '
  out=$("$0" -p "$1" --quiet --warnings-as-errors="*" "$2" 2>&1) ||
    { printf "%s\n" "$out" | grep -v " warnings\? generated\.$" >&2; exit 1; }' \
  "$tidy" "$build" <<<"$units" || { echo "tidy: clang-tidy found the faults above" >&2; exit 1; }
