#!/bin/sh
# redact_text against secretlint (recommended preset) over the same corpus of tool output lines.
# Not part of CI: it installs secretlint from npm into a scratch folder. Usage:
#   bench/redact_vs_secretlint.sh [build dir] [runs]
# LM_BENCH_MIB sets the corpus size (64 MiB by default); SECRETLINT_DIR reuses an installation.
# Goal: redact_text ahead of secretlint (ratio below 1). secretlint reads the corpus as one file
# and only reports; redact_text runs line by line and rewrites, so the comparison favours it less.
set -eu
build=${1:-build}
runs=${2:-3}
work=$(mktemp -d /tmp/lm-secretlint-XXXXXX)
trap 'rm -rf "$work"' EXIT
dir=${SECRETLINT_DIR:-$work/npm}
if [ ! -x "$dir/node_modules/.bin/secretlint" ]; then
  npm install --prefix "$dir" --no-audit --no-fund --silent \
    secretlint@12.0.0 @secretlint/secretlint-rule-preset-recommend@12.0.0 >/dev/null
fi
echo '{"rules":[{"id":"@secretlint/secretlint-rule-preset-recommend"}]}' > "$work/.secretlintrc.json"
i=0
while [ "$i" -lt "$runs" ]; do
  i=$((i + 1))
  LM_REDACT_CORPUS_OUT="$work/corpus.txt" "$build/bench/redact_bench" --benchmark_filter=BM_RedactText \
    --benchmark_out="$work/ours.json" --benchmark_out_format=json > /dev/null 2>&1
  start=$(date +%s.%N)
  # Exit status 1 means it found secrets, which the corpus holds on purpose.
  (cd "$work" && "$dir/node_modules/.bin/secretlint" --secretlintrc .secretlintrc.json corpus.txt \
    > "$work/findings.txt") || [ $? -eq 1 ]
  end=$(date +%s.%N)
  python3 - "$work/ours.json" "$start" "$end" "$(grep -c error "$work/findings.txt" || true)" <<'PY'
import json, sys
ours = next(b for b in json.load(open(sys.argv[1]))["benchmarks"] if b["name"].startswith("BM_RedactText"))
ours_s = ours["real_time"] / 1000.0  # reported in milliseconds
theirs_s = float(sys.argv[3]) - float(sys.argv[2])
ratio = ours_s / theirs_s
print(f"redact_text {ours_s:.2f} s / secretlint {theirs_s:.2f} s ({sys.argv[4]} findings) = {ratio:.2f}x "
      f"(goal < 1.00x: {'met' if ratio < 1 else 'missed'})")
PY
done
