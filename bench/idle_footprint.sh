#!/usr/bin/env bash
# Measures the idle service: resident memory and CPU over a window (default
# 60 s) with its configuration loaded from the fake configuration service and
# its MariaDB and Redis connections open.
#
#   bench/idle_footprint.sh <build dir> [seconds]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(cd "${1:?build dir}" && pwd)"
seconds="${2:-60}"
state="$(mktemp -d)"
work="$(mktemp -d)"
cleanup() {
  [ -n "${svc:-}" ] && kill "$svc" 2>/dev/null || true
  [ -n "${fake:-}" ] && kill "$fake" 2>/dev/null || true
  "$root/testing/peers/mariadb.sh" stop "$state" >/dev/null 2>&1 || true
  "$root/testing/peers/redis.sh" stop "$state" >/dev/null 2>&1 || true
  rm -rf "$state" "$work"
}
trap cleanup EXIT

cmake --build "$build" --target crontab fake_apollo >/dev/null
"$root/testing/peers/mariadb.sh" start "$state" >/dev/null
"$root/testing/peers/redis.sh" start "$state" >/dev/null
get() { grep "^$2=" "$state/$1.env" | cut -d= -f2-; }

"$build/testing/apollo/fake_apollo" >"$work/fake.port" &
fake=$!
for _ in $(seq 100); do [ -s "$work/fake.port" ] && break; sleep 0.1; done
port="$(head -1 "$work/fake.port")"

section() {
  printf '%s:\n  addr: "127.0.0.1:%s"\n  user: "%s"\n  password: "%s"\n  db: %s\n  max_open: 10\n  max_idle: 2\n' \
    "$1" "$(get mariadb port)" "$(get mariadb user)" "$(get mariadb password)" "$2"
}
{
  printf 'brand:\n  tag: brivel\nlog:\n  level: 2\n'
  section mysql_ext log
  section mysql_log log
  section mysql_h5sdk h5sdk
  printf 'redis5:\n  host: 127.0.0.1\n  port: %s\n  db: 0\n' "$(get redis port)"
  printf 'wish_config: true\nfish_rank_mail_to:\n  - ops@example.test\n'
} >"$work/content.yaml"
curl -sf -X POST --data-binary @"$work/content.yaml" "http://127.0.0.1:$port/admin/publish?ns=crontab.yaml" >/dev/null

cat >"$work/agollo.json" <<JSON
{"appId":"crontab","cluster":"default","namespaceNames":["crontab.yaml"],"ip":"127.0.0.1:$port",
 "oneNamespaceMode":true,"tagname":"yaml","enable_local_cache":true}
JSON
(cd "$work" && exec "$build/cmd/crontab/crontab" >"$work/out.log" 2>&1) &
svc=$!
# The window starts once start-up is done: the Redis client has answered (the
# last connection opened) and the brand's job table is registered.
alive() { [ -r "/proc/$svc/status" ] && ! grep -q '^State:[[:space:]]*Z' "/proc/$svc/status"; }
up=""
for _ in $(seq 300); do
  alive || { echo "service ended during start-up:"; cat "$work/out.log"; exit 1; }
  if grep -q 'redis-init:' "$work/out.log" && grep -qx 'wolaiye' "$work/out.log"; then
    up=1
    break
  fi
  sleep 0.1
done
[ -n "$up" ] || { echo "service start-up not done within 30 s:"; cat "$work/out.log"; exit 1; }
grep -q '"lv"' "$work/out.log" || { echo "service wrote no log line:"; cat "$work/out.log"; exit 1; }
ticks() { awk '{print $14 + $15}' "/proc/$svc/stat"; }
hz=$(getconf CLK_TCK)
t0=$(ticks)
sleep "$seconds"
alive || { echo "service ended during the window:"; cat "$work/out.log"; exit 1; }
t1=$(ticks)
rss=$(awk '/VmRSS/ {print $2}' "/proc/$svc/status")
hwm=$(awk '/VmHWM/ {print $2}' "/proc/$svc/status")
threads=$(awk '/Threads/ {print $2}' "/proc/$svc/status")
cpu=$(awk -v a="$t0" -v b="$t1" -v hz="$hz" -v s="$seconds" 'BEGIN {printf "%.3f", (b - a) / hz / s * 100}')
echo "idle service over ${seconds}s: RSS ${rss} kB (peak ${hwm} kB), CPU ${cpu}% of a core, ${threads} threads"
