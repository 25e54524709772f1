#!/usr/bin/env bash
# Builds the fuzz targets with clang's source-based coverage, runs each for a
# number of seconds over its seeds (and its dictionary), replays the corpus it
# grew, and prints per target the line coverage of the files it exists to test
# and the guard paths it never reached (fuzz/coverage-goals.txt).
#
#   fuzz/coverage.sh [seconds] [target ...]     seconds default 60, all targets
#
# Environment: ZEPA_COV_BUILD (build directory, default build-cov),
# ZEPA_COV_JOBS (targets run at once, default 4), ZEPA_COV_NOBUILD=1 (reuse
# the build), ZEPA_COV_SLOW (seconds past which one input is a slow-input
# finding, default 5; three times that stops it as a timeout), TMPDIR (the
# targets' working files; default /dev/shm when writable, so the queue files'
# fsync costs no disk). Crashes, timeouts and slow inputs are kept in
# <build>/cov/<target>/artifacts and listed as findings.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
seconds=${1:-60}
[ $# -gt 0 ] && shift
build=${ZEPA_COV_BUILD:-build-cov}
# Relative to the checkout, or absolute.
case "$build" in /*) ;; *) build=$root/$build ;; esac
jobs=${ZEPA_COV_JOBS:-4}
profdata=llvm-profdata-14
llvmcov=llvm-cov-14

if [ -z "${TMPDIR:-}" ] && [ -d /dev/shm ] && [ -w /dev/shm ]; then
  export TMPDIR=/dev/shm
fi

case "$seconds" in
  ''|*[!0-9]*) echo "usage: $0 [seconds] [target ...]" >&2; exit 2 ;;
esac

flags="-fprofile-instr-generate -fcoverage-mapping"
if [ "${ZEPA_COV_NOBUILD:-0}" != 1 ]; then
  CC=clang CXX=clang++ cmake -S . -B "$build" -DZEPA_FUZZ=ON -DZEPA_TESTS=OFF \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
    -DCMAKE_EXE_LINKER_FLAGS=-fprofile-instr-generate \
    -DCMAKE_SHARED_LINKER_FLAGS=-fprofile-instr-generate >/dev/null
  cmake --build "$build" -j "$jobs" >/dev/null
fi

if [ $# -gt 0 ]; then
  targets=("$@")
else
  targets=()
  for src in fuzz/*_fuzz.cpp; do
    name=$(basename "$src" .cpp)
    targets+=("${name%_fuzz}")
  done
fi

# The longest input a target takes, so that it reaches the limits it guards:
# the MIME target a header block at its 4 MiB bound, the milter and pipeline
# targets 1 MiB, the codec target a file name at the 1 MiB field bound
# (libFuzzer's own guess stops at 1 MiB); 0 lets libFuzzer guess from the
# seeds.
max_len() {
  case $1 in
    mime) echo $((4 * 1024 * 1024 + 64 * 1024)) ;;
    codec | milter | pipeline) echo $((1024 * 1024 + 2)) ;;
    *) echo 0 ;;
  esac
}
# Seconds one input may take: the slowest seed at the longest input takes
# about two under the sanitizers, so one that takes five costs far more than
# its size (a slow input) and one that takes fifteen is stopped (a timeout);
# both are findings.
slow=${ZEPA_COV_SLOW:-5}
timeout=$((3 * slow))

# One target: fuzz, then replay the grown corpus alone for the profile (a run
# that ends in a crash writes none).
run_one() {
  local name=$1 bin="$build/fuzz/${1}_fuzz" work="$build/cov/$1"
  rm -rf "$work"
  mkdir -p "$work/corpus" "$work/artifacts"
  [ -d "fuzz/seeds/$name" ] && cp -r "fuzz/seeds/$name/." "$work/corpus/"
  local limits=(-timeout="$timeout" -report_slow_units="$slow" -max_len="$(max_len "$name")")
  local opts=(-max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$work/artifacts/" "${limits[@]}")
  [ -f "fuzz/$name.dict" ] && opts+=(-dict="$root/fuzz/$name.dict")
  (cd "$work" && LLVM_PROFILE_FILE="$work/fuzz.profraw" "$bin" "${opts[@]}" corpus >fuzz.log 2>&1) || true
  rm -f "$work/fuzz.profraw"
  (cd "$work" && LLVM_PROFILE_FILE="$work/replay.profraw" "$bin" -runs=0 "${limits[@]}" \
    -artifact_prefix="$work/artifacts/replay-" corpus >replay.log 2>&1) || true
  "$profdata" merge -sparse "$work/replay.profraw" -o "$work/cov.profdata"
  local sources objects=()
  # The files to test and those holding guards.
  sources=$(awk -F' [|] ' -v t="$name" '{gsub(/ /, "", $1); gsub(/ /, "", $2)}
                                    $1 == t && $2 == "file" {print $3}
                                    $1 == t && $2 == "guard" {print $4}' \
            fuzz/coverage-goals.txt | sort -u)
  for lib in "$build"/standin/zelqa/libzelqa.so; do [ -f "$lib" ] && objects+=(-object "$lib"); done
  # shellcheck disable=SC2086
  "$llvmcov" export -format=text -instr-profile="$work/cov.profdata" "$bin" "${objects[@]}" \
    $(for s in $sources; do echo "$root/$s"; done) >"$work/cov.json"
}

pids=()
for name in "${targets[@]}"; do
  if [ ! -x "$build/fuzz/${name}_fuzz" ]; then
    echo "no target ${name}_fuzz in $build/fuzz" >&2
    exit 2
  fi
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do sleep 1; done
  echo "running $name for ${seconds}s" >&2
  run_one "$name" &
  pids+=($!)
done
for pid in "${pids[@]}"; do wait "$pid"; done

python3 fuzz/coverage_report.py "$root" "$build/cov" fuzz/coverage-goals.txt "${targets[@]}"
