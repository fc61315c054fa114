#!/usr/bin/env bash
# Checks the systemd unit with `systemd-analyze verify` (works without a
# running systemd). The unit names the installed binary, which a build machine
# does not have: a copy whose ExecStart names the built one is verified. Any
# line the verifier prints (an unknown key, a bad value: it still exits 0 for
# most) fails the check, and so does a stop time-out that does not leave the
# service its stop grace (CRONTAB_STOP_GRACE_SECONDS, 60 s by default).
#
# The manual page the unit names is looked up in <man dir> when one is given
# (an installed package's), else not checked.
#
#   verify_unit.sh <unit file> <built crontab binary> [<man dir>]
set -euo pipefail
unit="${1:?usage: verify_unit.sh <unit file> <binary> [<man dir>]}"
binary="${2:?usage: verify_unit.sh <unit file> <binary> [<man dir>]}"
mandir="${3:-}"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
copy="$work/$(basename "$unit")"
grep -q '^ExecStart=/usr/bin/crontab-jobs$' "$unit" || {
  echo "FAIL: $unit does not start /usr/bin/crontab-jobs" >&2
  exit 1
}
sed "s|^ExecStart=/usr/bin/crontab-jobs\$|ExecStart=$binary|" "$unit" >"$copy"

status=0
if [ -n "$mandir" ]; then
  said="$(MANPATH="$mandir" systemd-analyze verify "$copy" 2>&1)" || status=$?
else
  said="$(systemd-analyze verify --man=no "$copy" 2>&1)" || status=$?
fi
if ((status != 0)) || [ -n "$said" ]; then
  echo "FAIL: systemd-analyze verify (status $status):" >&2
  echo "$said" >&2
  exit 1
fi

# TimeoutStopSec in seconds ("90", "90s", "2min", "1min 30s").
stop="$(sed -n 's/^TimeoutStopSec=//p' "$unit")"
seconds=0
for part in $stop; do
  case "$part" in
    *min) seconds=$((seconds + ${part%min} * 60)) ;;
    *s) seconds=$((seconds + ${part%s})) ;;
    *) seconds=$((seconds + part)) ;;
  esac
done
grace="$(sed -n 's/^Environment=CRONTAB_STOP_GRACE_SECONDS=//p' "$unit")"
grace="${grace:-60}"
if ((seconds <= grace)); then
  echo "FAIL: TimeoutStopSec=$stop does not exceed the stop grace of $grace s" >&2
  exit 1
fi
echo "deploy: 1 passed, 0 failed"
