#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds every program and then either
# runs zepad in the foreground on the bundled sample configuration (default)
# or runs all tests ("test").
set -euo pipefail
cd "$(dirname "$0")"
mode="${1:-run}"

packages=(cmake make g++ clang pkg-config libgtest-dev libgmock-dev libbenchmark-dev
          libicu-dev libmilter-dev libzip-dev python3 libpython3.11-testsuite
          sendmail-bin miltertest tnef libcurl4-openssl-dev)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

jobs=$(nproc)
build=build
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZEPA_WERROR=ON >/dev/null
cmake --build "$build" -j "$jobs"

case "$mode" in
  test)
    ctest --test-dir "$build" --output-on-failure -j "$jobs"
    ;;
  run)
    # zepad in the foreground on the sample configuration, in a private directory.
    exec samples/run-zepad "$build"
    ;;
  *)
    echo "usage: $0 [run|test]" >&2
    exit 2
    ;;
esac
