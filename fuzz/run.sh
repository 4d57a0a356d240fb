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
# The image files go on a tmpfs where there is one, so that an input costs no
# disk traffic; a crashed run leaves nothing behind either way.
if [ -d /dev/shm ] && [ -w /dev/shm ]; then
  images="$(mktemp -d /dev/shm/dorvane-fuzz-run.XXXXXX)"
else
  images="$work/images"
  mkdir -p "$images"
fi
trap 'rm -rf "$work" "$images"' EXIT
cp -R "$root/fuzz/corpus" "$work/corpus"
mkdir -p "$build/findings"

# Frames of a full track need inputs above libFuzzer's default of 4096 bytes.
# No leak search after each input: the images stay loaded from one input to
# the next, so most inputs allocate more than they free and each would be
# searched, at a fifth of the run's time. The server is checked to allocate
# nothing at all, and a leak anywhere else still fails the run at its end.
# Findings show five frames of where a block was allocated: enough to read
# them by, and unwinding thirty for every allocation costs a tenth of the run.
ASAN_OPTIONS="malloc_context_size=5${ASAN_OPTIONS:+:$ASAN_OPTIONS}" \
DORVANE_FUZZ_DIR="$images" "$build/command_server_fuzzer" \
  -max_total_time="$seconds" -max_len=12000 -timeout=20 -rss_limit_mb=2048 -detect_leaks=0 \
  -artifact_prefix="$build/findings/" -print_final_stats=1 \
  "$work/corpus"
