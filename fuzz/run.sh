#!/usr/bin/env bash
# Builds the command-server fuzzer and runs it for a bounded time (default
# 60 s) on a copy of the seed corpus, so that the committed corpus stays as it
# is. Exits non-zero on any finding; the input that shows it is kept in
# build-fuzz/findings/.
#   fuzz/run.sh [seconds]
set -euo pipefail
seconds="${1:-60}"
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build-fuzz"

cmake -S "$root/fuzz" -B "$build" -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$build" -j"$(nproc)" >/dev/null

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cp -R "$root/fuzz/corpus" "$work/corpus"
mkdir -p "$work/tmp" "$build/findings"

# Frames of a full track need inputs above libFuzzer's default of 4096 bytes.
# The image files live in $work/tmp, so a crashed run leaves nothing behind.
TMPDIR="$work/tmp" "$build/command_server_fuzzer" \
  -max_total_time="$seconds" -max_len=12000 -timeout=20 -rss_limit_mb=2048 \
  -artifact_prefix="$build/findings/" -print_final_stats=1 \
  "$work/corpus"
