#!/usr/bin/env bash
# Builds the fuzzers and runs each in turn for a bounded time on a copy of its
# seed corpus, so that the committed corpora stay as they are: the command
# server for the given seconds (default 60), the others for a third of that.
# Exits non-zero on any finding; the input that shows it is kept in
# build-fuzz/findings/.
#   fuzz/run.sh [seconds]
set -euo pipefail
seconds="${1:-60}"
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build-fuzz"

cmake -S "$root/fuzz" -B "$build" -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$build" -j"$(nproc)" >/dev/null

work="$(mktemp -d)"
# The files the fuzzers read and write go on a tmpfs where there is one, so
# that an input costs no disk traffic; a crashed run leaves nothing behind
# either way.
if [ -d /dev/shm ] && [ -w /dev/shm ]; then
  files="$(mktemp -d /dev/shm/dorvane-fuzz-run.XXXXXX)"
else
  files="$work/files"
  mkdir -p "$files"
fi
trap 'rm -rf "$work" "$files"' EXIT
mkdir -p "$build/findings"

# Each: target, seed corpus below fuzz/, share of the seconds (1 whole, 3 a
# third), and its own options.
# Frames of a full track need inputs above libFuzzer's default of 4096 bytes.
# No leak search after each input for the command server: the images stay
# loaded from one input to the next, so most inputs allocate more than they
# free and each would be searched, at a fifth of the run's time. The server is
# checked to allocate nothing at all, and a leak anywhere else still fails the
# run at its end. The parsers are searched after every input.
targets=(
  "command_server_fuzzer corpus 1 -max_len=12000 -detect_leaks=0"
  "config_file_fuzzer config_corpus 3 -max_len=4096"
  "settings_fuzzer settings_corpus 3 -max_len=4096"
)
for entry in "${targets[@]}"; do
  read -r target corpus share options <<<"$entry"
  echo "== $target"
  cp -R "$root/fuzz/$corpus" "$work/$corpus"
  # Findings show five frames of where a block was allocated: enough to read
  # them by, and unwinding thirty for every allocation costs a tenth of the run.
  # shellcheck disable=SC2086  # the options are words
  ASAN_OPTIONS="malloc_context_size=5${ASAN_OPTIONS:+:$ASAN_OPTIONS}" \
  DORVANE_FUZZ_DIR="$files" "$build/$target" \
    -max_total_time="$(( seconds / share > 0 ? seconds / share : 1 ))" $options -timeout=20 -rss_limit_mb=2048 \
    -artifact_prefix="$build/findings/$target-" -print_final_stats=1 \
    "$work/$corpus"
done
