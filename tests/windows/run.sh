#!/usr/bin/env bash
# Cross-builds the drive service and its portable tests for 64-bit Windows with
# MinGW-w64 and runs them under wine. Exits non-zero when the build or any test
# fails. Usage: tests/windows/run.sh [build folder], by default build-windows/.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$(realpath -m "${1:-$root/build-windows}")"
jobs="${JOBS:-$(nproc)}"
toolchain="$root/cmake/mingw-w64-x86_64.cmake"
wine=/usr/lib/wine/wine64  # Debian's wine64 package keeps its loader off PATH
wineserver=/usr/lib/wine/wineserver

# The test executables to build and run; each must build for Windows.
tests=(command_link_test drive_table_test command_server_test outcome_test write_gate_test drive_indicators_test)

# GoogleTest for Windows, from the sources that libgtest-dev ships.
gtest="$build/googletest"
if [ ! -f "$gtest/install/lib/cmake/GTest/GTestConfig.cmake" ]; then
  cmake -S /usr/src/googletest -B "$gtest/build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$gtest/install" -DBUILD_GMOCK=ON
  cmake --build "$gtest/build" -j"$jobs"
  cmake --install "$gtest/build"
fi

# Discovery at build time would have to run the tests; they run below instead.
cmake -S "$root" -B "$build/dorvane" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
  -DCMAKE_PREFIX_PATH="$gtest/install" \
  -DDORVANE_BUILD_GUI=OFF -DDORVANE_BUILD_BENCH=OFF -DDORVANE_BUILD_FUZZ=OFF \
  -DCMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE=PRE_TEST
cmake --build "$build/dorvane" -j"$jobs" --target "${tests[@]}"

# A wine prefix of this run's own, removed with its wine server at the end.
WINEPREFIX="$(mktemp -d "${TMPDIR:-/tmp}/dorvane-wine.XXXXXX")"
# Wine maps Windows file names to Linux ones through the locale's character
# set: UTF-8, as the rest of the system names its files.
export WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" LC_ALL=C.UTF-8
cleanup() {
  "$wineserver" -k 2>/dev/null || true
  rm -rf "$WINEPREFIX"
}
trap cleanup EXIT

failed=()
for t in "${tests[@]}"; do
  exe="$(find "$build/dorvane" -name "$t.exe" -type f | head -n 1)"
  echo "== $t (Windows, under wine)"
  if ! "$wine" "$exe" --gtest_color=no; then
    failed+=("$t")
  fi
done

if [ ${#failed[@]} -ne 0 ]; then
  echo "Windows tests failed: ${failed[*]}"
  exit 1
fi
echo "Windows tests passed: ${tests[*]}"
