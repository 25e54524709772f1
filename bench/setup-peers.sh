#!/usr/bin/env bash
# Installs the two MIME libraries that mime_peers_bench measures this engine
# against (Debian 12). Only the benchmark build uses them.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends libgmime-3.0-dev libmimetic-dev libbenchmark-dev \
  libpython3.11-testsuite pkg-config strace
