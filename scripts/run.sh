#!/usr/bin/env bash
# Builds the service (Release) and runs it in the caller's current directory,
# where it looks for agollo.json. Stop it with SIGTERM or Ctrl-C.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/setup.sh"
cmake -S "$root" -B "$root/build-release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCRONTAB_BENCH=OFF >/dev/null
cmake --build "$root/build-release" -j"$(nproc)" --target crontab
exec "$root/build-release/cmd/crontab/crontab"
