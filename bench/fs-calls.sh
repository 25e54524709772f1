#!/usr/bin/env bash
# File-system calls per small message: mime_peers_bench parses, decodes and
# writes Python's 47 messages ROUNDS times under strace -c, at each memory
# threshold; a run of no rounds gives the start-up calls to take away.
# Usage: bench/fs-calls.sh [path to mime_peers_bench]
set -euo pipefail
bench=${1:-build-bench/bench/mime_peers_bench}
rounds=${ROUNDS:-20}
out=$(mktemp)
trap 'rm -f "$out"' EXIT

# System calls on files and descriptors of one run.
calls() {
  strace -f -c -e trace=%file,%desc -o "$out" "$bench" --fs-rounds "$1" "$2" >/dev/null
  awk '$NF == "total" { print $4 }' "$out"
}

messages=$((rounds * 47))
for threshold in 0 4096 1048576; do
  base=$(calls 0 "$threshold")
  all=$(calls "$rounds" "$threshold")
  awk -v a="$all" -v b="$base" -v m="$messages" -v t="$threshold" \
    'BEGIN { printf "threshold %7d: %6.2f file-system calls per message\n", t, (a - b) / m }'
done
