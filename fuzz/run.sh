#!/usr/bin/env bash
# Builds the fuzz targets and runs each for a bounded time on a copy of its
# seed corpus, so that the committed corpora stay as they are: the command
# server's for the given seconds (default 60), every other target for a
# third of that. Exits non-zero on any finding of any target; the input that
# shows it is kept in build-fuzz/findings/<target>/.
#   fuzz/run.sh [seconds]
set -euo pipefail

# Every target that is run, in order. A target's seeds are in
# fuzz/corpus_<name without _fuzzer>/ (the command server's in fuzz/corpus/).
targets=(command_server_fuzzer http_head_fuzzer name_fuzzer config_file_fuzzer settings_fuzzer)

seconds="${1:-60}"
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build-fuzz"

cmake -S "$root/fuzz" -B "$build" -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$build" -j"$(nproc)" >/dev/null

work="$(mktemp -d)"
# Files the targets make go on a tmpfs where there is one, so that an input
# costs no disk traffic; a crashed run leaves nothing behind either way.
if [ -d /dev/shm ] && [ -w /dev/shm ]; then
  files="$(mktemp -d /dev/shm/dorvane-fuzz-run.XXXXXX)"
else
  files="$work/files"
  mkdir -p "$files"
fi
trap 'rm -rf "$work" "$files"' EXIT

# Findings show five frames of where a block was allocated: enough to read
# them by, and unwinding thirty for every allocation costs a tenth of the run.
export ASAN_OPTIONS="malloc_context_size=5${ASAN_OPTIONS:+:$ASAN_OPTIONS}"

# The options of one target's run, its time first.
options_of() {
  case "$1" in
    command_server_fuzzer)
      # Frames of a full track need inputs above libFuzzer's default of 4096
      # bytes. No leak search after each input: the images stay loaded from
      # one input to the next, so most inputs allocate more than they free
      # and each would be searched, at a fifth of the run's time. The server
      # is checked to allocate nothing at all, and a leak anywhere else still
      # fails the run at its end.
      echo "-max_total_time=$seconds -max_len=12000 -detect_leaks=0" ;;
    http_head_fuzzer)
      # Heads up to the limit and past it.
      echo "-max_total_time=$((seconds / 3)) -max_len=20000 -detect_leaks=1" ;;
    *)
      echo "-max_total_time=$((seconds / 3)) -detect_leaks=1" ;;
  esac
}

failed=()
for target in "${targets[@]}"; do
  name="${target%_fuzzer}"
  seeds="$root/fuzz/corpus_$name"
  [ "$target" = command_server_fuzzer ] && seeds="$root/fuzz/corpus"
  mkdir -p "$work/$name" "$files/$name" "$build/findings/$target"
  cp -R "$seeds/." "$work/$name/"
  echo "== $target"
  # shellcheck disable=SC2046 # the options are words
  if ! DORVANE_FUZZ_DIR="$files/$name" "$build/$target" $(options_of "$target") \
      -timeout=20 -rss_limit_mb=2048 -artifact_prefix="$build/findings/$target/" -print_final_stats=1 \
      "$work/$name"; then
    failed+=("$target")
  fi
done

if [ "${#failed[@]}" -gt 0 ]; then
  echo "fuzz findings in: ${failed[*]} (inputs in $build/findings/)" >&2
  exit 1
fi
