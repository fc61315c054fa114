#!/usr/bin/env bash
# The playground of scripts/run.sh, driven as a person would: started from an
# empty directory without agollo.json, it must print where the mails land, the
# metrics address and a manual-run command; that command must send the
# monthly ranking (a mail with its CSV attachment lands in the mail folder);
# /metrics must answer; nothing printed may hold a playground password; and
# SIGINT must stop everything: run.sh exits 0, no process of the playground
# is left, its ports are closed, its folder is gone and the caller's
# directory is untouched. First, a start that fails halfway (a service that
# exits at once, after every peer is up) must end run.sh with an error and
# leave nothing behind either.
#
#   playground_test.sh <build dir>    the build whose binaries run.sh uses
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="$(cd "${1:?usage: playground_test.sh <build dir>}" && pwd)"

work="$(mktemp -d "${TMPDIR:-/tmp}/crontab-playground-test.XXXXXX")"
caller="$work/caller"
mkdir "$caller"
out="$work/run.out"
run_pid=""
state=""

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# Processes whose working directory or command line lies in the playground's
# folder (the peers, the fakes and the service all do).
leftovers() {
  local p cwd args
  [ -n "$state" ] || return 0
  for p in /proc/[0-9]*; do
    cwd="$(readlink "$p/cwd" 2>/dev/null || true)"
    args="$(tr '\0' ' ' 2>/dev/null <"$p/cmdline" || true)"
    case "$cwd $args" in
      *"$state"*) echo "${p#/proc/} $cwd $args" ;;
    esac
  done
}

finish() {
  local status=$?
  set +e
  if [ -n "$run_pid" ] && kill -0 "$run_pid" 2>/dev/null; then
    kill -TERM "$run_pid"
    wait "$run_pid"
  fi
  if ((status != 0)); then
    echo "---- run.sh said:" >&2
    cat "$out" >&2
    if [ -n "$state" ] && [ -f "$state/service.log" ]; then
      echo "---- service log:" >&2
      tail -n 30 "$state/service.log" >&2
    fi
  fi
  rm -rf "$work"
  exit "$status"
}
trap finish EXIT

# start_playground BUILD: run.sh from the empty caller directory, in the
# background, against the binaries of BUILD. Job control gives it a process
# group of its own and the SIGINT handling of a command started from a
# terminal (a shell without it starts background commands with SIGINT
# ignored).
start_playground() {
  set -m
  (cd "$caller" && exec env CRONTAB_BUILD_DIR="$1" TMPDIR="$work" \
    CRONTAB_PEER_CACHE="${TMPDIR:-/tmp}/crontab-peer-cache-$(id -u)" \
    "$root/scripts/run.sh") >"$out" 2>&1 &
  run_pid=$!
  set +m
}

# ---- a start that fails halfway: the service exits with status 2 at once.
broken="$work/broken-build"
mkdir -p "$broken/cmd/crontab" "$broken/testing/apollo" "$broken/testing/vadi"
ln -s "$build/testing/apollo/fake_apollo" "$broken/testing/apollo/fake_apollo"
ln -s "$build/testing/vadi/fake_vadi" "$broken/testing/vadi/fake_vadi"
printf '#!/bin/sh\necho "a start-up failure"\nexit 2\n' >"$broken/cmd/crontab/crontab"
chmod +x "$broken/cmd/crontab/crontab"
start_playground "$broken"
run_status=0
wait "$run_pid" || run_status=$?
run_pid=""
state="$(sed -n 's/^playground: state in //p' "$out")"
[ -n "$state" ] || fail "the failing start printed no state folder"
((run_status != 0)) || fail "run.sh ended with 0 when the service could not start"
grep -q "the service did not start" "$out" || fail "the failing start was not reported"
left="$(leftovers)"
[ -z "$left" ] || fail "processes left after a failed start:
$left"
[ ! -e "$state" ] || fail "the state folder $state is still there after a failed start"
[ -z "$(ls -A "$caller")" ] || fail "run.sh wrote into the caller's directory: $(ls -A "$caller")"
echo "playground: a failed start leaves nothing behind"

# ---- the playground.
start_playground "$build"

# The printed lines; the first start may install MariaDB's data template.
for ((i = 0; ; i++)); do
  if grep -q '^  stop:' "$out"; then break; fi
  kill -0 "$run_pid" 2>/dev/null || fail "run.sh ended before the playground ran"
  ((i < 3000)) || fail "the playground did not start"
  sleep 0.1
done
state="$(sed -n 's/^playground: state in //p' "$out")"
mail_dir="$(sed -n 's/^  mails land in: *\([^ ]*\).*/\1/p' "$out")"
metrics_url="$(sed -n 's/^  metrics: *//p' "$out")"
run_now="$(sed -n '/^  send .* now/{n;s/^ *//p}' "$out")"
[ -d "$state" ] || fail "no state folder printed"
case "$state" in "$work"/*) ;; *) fail "state folder $state is not under TMPDIR" ;; esac
[ -d "$mail_dir" ] || fail "mail folder '$mail_dir' does not exist"
[[ "$metrics_url" == http://127.0.0.1:*/metrics ]] || fail "metrics address '$metrics_url'"
[[ "$run_now" == *" run fish-rank-monthly --force" ]] || fail "manual-run command '$run_now'"

# The playground's secrets, to be sure that none is printed.
secrets=(
  "$(sed -n 's/^password=//p' "$state/mariadb.env")"
  "$(sed -n 's/^password=//p' "$state/smtp.env")"
  "$(cat "$state/vadi.key")"
)
# Every port the playground listens on.
metrics_port="${metrics_url#http://127.0.0.1:}"
ports=($(sed -n 's/^[a-z_]*port=//p' "$state"/*.env) "$(cat "$state/apollo.port")"
  "$(cat "$state/vadi.port")" "${metrics_port%/metrics}")

# The manual run sends last month's ranking now.
run_status=0
bash -c "$run_now" >"$work/manual.out" 2>&1 || run_status=$?
((run_status == 0)) || { cat "$work/manual.out" >&2; fail "the manual run ended with $run_status"; }
python3 - "$mail_dir" <<'PY' || fail "no report mail with its CSV attachment"
import email, glob, json, sys
found = False
for path in glob.glob(sys.argv[1] + "/*.eml"):
    record = json.load(open(path[:-4] + ".json"))
    msg = email.message_from_binary_file(open(path, "rb"))
    for part in msg.walk():
        if part.get_content_type() != "text/csv":
            continue
        lines = part.get_payload(decode=True).decode("utf-8").splitlines()
        # The header and the users above the 5000 threshold of the sample month.
        if lines and lines[0] == "用户ID,充值金额" and len(lines) > 5 and \
                "ops@example.test" in record["rcpt_tos"] and record["tls"]:
            found = True
sys.exit(0 if found else 1)
PY

# The metrics listener answers with the build's information.
metrics=""
for ((i = 0; i < 50; i++)); do
  if metrics="$(curl -fsS "$metrics_url" 2>/dev/null)"; then break; fi
  sleep 0.2
done
grep -q '^crontab_build_info' <<<"$metrics" || fail "/metrics has no crontab_build_info"

# SIGINT, as Ctrl-C sends it, stops everything.
kill -INT "$run_pid"
run_status=0
wait "$run_pid" || run_status=$?
run_pid=""
((run_status == 0)) || fail "run.sh ended with $run_status after SIGINT"
left="$(leftovers)"
[ -z "$left" ] || fail "processes left after the stop:
$left"
for port in "${ports[@]}"; do
  owner="$(ss -ltnpH "sport = :$port" 2>/dev/null || true)"
  [ -z "$owner" ] || fail "port $port still listens: $owner"
done
[ ! -e "$state" ] || fail "the state folder $state is still there"
[ -z "$(ls -A "$caller")" ] || fail "run.sh wrote into the caller's directory: $(ls -A "$caller")"

for s in "${secrets[@]}"; do
  [ -n "$s" ] || fail "a secret of the playground was empty"
  if grep -qF -- "$s" "$out" "$work/manual.out"; then fail "a playground password was printed"; fi
  if grep -qF -- "$s" <<<"$metrics"; then fail "a playground password is on the metrics page"; fi
done
echo "playground: 2 passed, 0 failed"
