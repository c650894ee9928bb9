#!/usr/bin/env bash
# Fails when a tracked C++ file (.h, .cc, .cpp) is not formatted as .clang-format says; prints
# each offending place. The style is clang-format 14's: CLANG_FORMAT names another binary.
set -euo pipefail
cd "$(dirname "$0")/.."
format=${CLANG_FORMAT:-clang-format-14}
if ! command -v "$format" >/dev/null; then
  echo "format-check: $format not found (scripts/deps.sh --test installs it)" >&2
  exit 2
fi
files=()
while IFS= read -r -d '' f; do
  [[ -f $f ]] && files+=("$f")  # a file deleted but not yet staged is left out
done < <(git ls-files -z -- '*.h' '*.cc' '*.cpp')
if ((${#files[@]} == 0)); then
  echo "format-check: no tracked C++ files" >&2
  exit 2
fi
if ! printf '%s\0' "${files[@]}" | xargs -0 -n 64 -P "$(nproc)" "$format" --dry-run --Werror; then
  echo "format-check: misformatted files above; fix with: $format -i <file>" >&2
  exit 1
fi
echo "format-check: ${#files[@]} files formatted"
