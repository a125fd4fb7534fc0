#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test.
#
# With ORCHARDLINE_SANITIZERS=1 (CI sets it, see .ci/run) the suite then runs twice more:
#   - every test under AddressSanitizer with UndefinedBehaviorSanitizer (build-asan/);
#   - the tests that start no Qt under ThreadSanitizer (build-tsan/). Tests of programs
#     that start Qt carry the label "gui" and are left out: Qt's own libraries are not
#     instrumented, so ThreadSanitizer cannot see their locks and reports races inside them.
# Any sanitizer report fails its test. Each stage prints how long it took; the script's
# status is that of the first stage that failed (every stage still runs).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
bash scripts/deps.sh

JOBS=$(nproc)
BUILD_DIR=${ORCHARDLINE_BUILD_DIR:-build}
STATUS=0

# Tests use their own data folders; nothing of the operator's is touched.
export QT_QPA_PLATFORM=offscreen

stage() {  # stage NAME COMMAND...: runs and times one stage, remembers its failure
  local name=$1 start=$SECONDS rc=0
  shift
  echo "==> $name"
  "$@" || rc=$?
  echo "==> $name: $((SECONDS - start)) s, $([ "$rc" -eq 0 ] && echo ok || echo "failed ($rc)")"
  if [ "$rc" -ne 0 ] && [ "$STATUS" -eq 0 ]; then STATUS=$rc; fi
}

run_ctest() {  # run_ctest DIR [ctest options...]
  local dir=$1
  shift
  (cd "$dir" && ctest --output-on-failure -j"$JOBS" --timeout 600 "$@")
}

# The fuzz targets are built too: without clang they run as sanitizer programs over their
# seeds and a few hundred mutated inputs each.
stage "build" bash scripts/build.sh -DORCHARDLINE_BUILD_FUZZ=ON
stage "tests" run_ctest "$BUILD_DIR"

if [ "${ORCHARDLINE_SANITIZERS:-0}" != 1 ]; then
  exit "$STATUS"
fi

# Only sanitized programs read these.
export ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

ASAN_FLAGS="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
TSAN_FLAGS="-fsanitize=thread -fno-omit-frame-pointer"

configure() {  # configure DIR FLAGS
  local gen=()
  if command -v ninja >/dev/null 2>&1 && [ ! -f "$1/Makefile" ]; then gen=(-G Ninja); fi
  cmake -S "$ROOT" -B "$1" "${gen[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORCHARDLINE_BUILD_FUZZ=OFF \
    -DCMAKE_C_FLAGS="$2" -DCMAKE_CXX_FLAGS="$2" \
    -DCMAKE_EXE_LINKER_FLAGS="$2" -DCMAKE_SHARED_LINKER_FLAGS="$2" >/dev/null
}

# AddressSanitizer + UndefinedBehaviorSanitizer: everything, the window's tests included.
ASAN_DIR=${ORCHARDLINE_ASAN_DIR:-build-asan}
build_asan() {
  configure "$ASAN_DIR" "$ASAN_FLAGS" && cmake --build "$ASAN_DIR" -j"$JOBS"
}
stage "build (AddressSanitizer, UndefinedBehaviorSanitizer)" build_asan
stage "tests (AddressSanitizer, UndefinedBehaviorSanitizer)" run_ctest "$ASAN_DIR"

# ThreadSanitizer: only the core and simulator test programs (and the programs they
# start) are built; the window's tests are neither built nor run.
TSAN_DIR=${ORCHARDLINE_TSAN_DIR:-build-tsan}
build_tsan() {
  configure "$TSAN_DIR" "$TSAN_FLAGS" || return
  local targets
  targets=$(cmake --build "$TSAN_DIR" --target help | sed -n 's/^\(test_[A-Za-z0-9_]*\):.*/\1/p' | sort -u)
  # shellcheck disable=SC2086
  cmake --build "$TSAN_DIR" -j"$JOBS" --target orchardline-cli orchardline-sim $targets
}
stage "build (ThreadSanitizer)" build_tsan
stage "tests without Qt (ThreadSanitizer)" run_ctest "$TSAN_DIR" -LE gui -E '_NOT_BUILT$'

exit "$STATUS"
