#!/usr/bin/env bash
# Builds the service (Release) and runs it.
#
# With agollo.json in the current directory the service runs there, as it
# always did (it reads agollo.json there); stop it with SIGTERM or Ctrl-C.
#
# Without agollo.json: a playground. In a fresh temporary folder (printed) it
# starts the peers of the test set-up (MariaDB, Redis, the SMTP server of
# testing/peers, the fake configuration service and the VADI test peer), seeds
# the databases with last month's sample payments, publishes a sample
# configuration of brand "brivel" and runs the service against them in a
# folder of its own. It prints where the mails land, the metrics address and
# the command that sends a report now. Ctrl-C (or SIGTERM to this script)
# stops the service and every peer and removes the folder; so does a start
# that fails halfway. The caller's directory is never written to. The
# playground's passwords are made fresh at each start and never printed.
#
# CRONTAB_BUILD_DIR=<dir> uses the binaries of an existing build (its
# cmd/crontab/crontab, and for the playground testing/apollo/fake_apollo and
# testing/vadi/fake_vadi) and builds nothing.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/setup.sh"

playground=1
if [ -e agollo.json ]; then playground=0; fi

build="${CRONTAB_BUILD_DIR:-}"
if [ -z "$build" ]; then
  build="$root/build-release"
  targets=(crontab)
  if ((playground)); then targets+=(fake_apollo fake_vadi); fi
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCRONTAB_BENCH=OFF >/dev/null
  cmake --build "$build" -j"$(nproc)" --target "${targets[@]}"
fi
build="$(cd "$build" && pwd)"
crontab="$build/cmd/crontab/crontab"

if ((!playground)); then
  exec "$crontab"
fi

# ---------------------------------------------------------------- playground
peers="$root/testing/peers"
fake_apollo="$build/testing/apollo/fake_apollo"
fake_vadi="$build/testing/vadi/fake_vadi"
for b in "$crontab" "$fake_apollo" "$fake_vadi"; do
  if [ ! -x "$b" ]; then
    echo "run.sh: $b is missing (build it, or unset CRONTAB_BUILD_DIR)" >&2
    exit 1
  fi
done
source "$peers/common.sh" # free_port, random_secret

umask 077
state="$(mktemp -d "${TMPDIR:-/tmp}/crontab-playground.XXXXXX")"
echo "playground: state in $state"

# Process group leaders started here (each in a session of its own, so that a
# Ctrl-C in the terminal reaches only this script, which stops them in order).
service_pid="" vadi_pid="" apollo_pid=""

# stop_group PID SECONDS: SIGTERM to the process group, SIGKILL after SECONDS.
stop_group() {
  local pid="$1" limit="$2" i
  [ -n "$pid" ] || return 0
  kill -TERM -- "-$pid" 2>/dev/null || return 0
  for ((i = 0; i < limit * 10; i++)); do
    kill -0 -- "-$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL -- "-$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

cleanup() {
  local status=$?
  set +e
  trap '' INT TERM HUP
  echo "playground: stopping"
  # The service first: a card gift in progress may finish its step (within
  # CRONTAB_STOP_GRACE_SECONDS, 60 s by default), then the peers it uses.
  stop_group "$service_pid" "$((${CRONTAB_STOP_GRACE_SECONDS:-60} + 10))"
  stop_group "$vadi_pid" 10
  stop_group "$apollo_pid" 10
  "$peers/smtp.sh" stop "$state" &
  "$peers/redis.sh" stop "$state" &
  "$peers/mariadb.sh" stop "$state" &
  wait
  rm -rf "$state"
  echo "playground: stopped"
  exit "$status"
}
trap cleanup EXIT
# A stop asked for is the playground's normal end: exit status 0.
trap 'exit 0' INT TERM HUP

envget() { sed -n "s/^$2=//p" "$state/$1.env"; }

# start_fake NAME BINARY ARGS...: runs BINARY in its own session with the
# state folder as working directory; it prints its port as its first line.
# Sets NAME_pid and NAME_port.
start_fake() {
  local name="$1" i port=""
  shift
  (cd "$state" && exec setsid "$@" >"$state/$name.port" 2>"$state/$name.log" </dev/null) &
  printf -v "${name}_pid" %s "$!"
  for ((i = 0; i < 100; i++)); do
    port="$(head -n1 "$state/$name.port" 2>/dev/null || true)"
    if [ -n "$port" ]; then break; fi
    if ! kill -0 "$!" 2>/dev/null; then break; fi
    sleep 0.1
  done
  if [ -z "$port" ]; then
    echo "playground: $name did not start:" >&2
    cat "$state/$name.log" >&2
    exit 1
  fi
  printf -v "${name}_port" %s "$port"
}

echo "playground: starting MariaDB, Redis and the SMTP server"
for peer in mariadb redis smtp; do
  (cd "$state" && exec setsid "$peers/$peer.sh" start "$state" </dev/null)
done

# Last month's sample payments: a few dozen users, for the monthly ranking
# (h5sdk.t_diamond_bill, amounts in fen around the report threshold) and for
# the card gift (log.pay_YYMM, card totals around the gift tier of 2500).
last_month="$(date -d "$(date +%Y-%m-01) -1 month" +%Y-%m)"
pay_table="pay_$(date -d "$last_month-01" +%y%m)"
{
  echo "CREATE DATABASE IF NOT EXISTS ext DEFAULT CHARACTER SET utf8mb4;"
  echo "CALL log.create_pay_table('${pay_table#pay_}');"
  for ((u = 1; u <= 36; u++)); do
    user=$((100000 + u))
    yuan=$((1000 + u * 3571 % 19000)) # the month's total, 1000 to 19999 yuan
    cards=$((2000 + u * 137 % 1200))  # the month's cards, 2000 to 3199
    for part in 1 2 3; do
      day=$(((u * part * 7) % 28 + 1))
      fee=$((yuan * 100 / 3))
      printf "INSERT INTO h5sdk.t_diamond_bill (user_id, app_id, total_fee, status, created_at, updated_at) VALUES (%d, 925142839019, %d, 2, '%s-%02d 12:00:00', '%s-%02d 12:00:%02d');\n" \
        "$user" "$fee" "$last_month" "$day" "$last_month" "$day" "$part"
    done
    # An unpaid bill, which the ranking leaves out.
    printf "INSERT INTO h5sdk.t_diamond_bill (user_id, app_id, total_fee, status, created_at, updated_at) VALUES (%d, 925142839019, 500000, 1, '%s-15 09:00:00', '%s-15 09:00:00');\n" \
      "$user" "$last_month" "$last_month"
    for half in $((cards / 2)) $((cards - cards / 2)); do
      printf "INSERT INTO log.%s (userid, dataid, data_value, money, status, created_at) VALUES (%d, 258, %d, %d, 2, '%s-%02d 10:00:00');\n" \
        "$pay_table" "$user" "$half" "$((half * 100))" "$last_month" "$((u % 28 + 1))"
    done
  done
} | mariadb --no-defaults --protocol=socket --socket="$(envget mariadb socket)" -uroot

echo "playground: starting the configuration service and the VADI peer"
random_secret >"$state/vadi.key"
start_fake vadi "$fake_vadi" --app 10001 --key-file "$state/vadi.key"
start_fake apollo "$fake_apollo"
metrics_port="$(free_port)"

db_section() {
  cat <<YAML
$1:
  addr: "127.0.0.1:$(envget mariadb port)"
  user: "$(envget mariadb user)"
  password: "$(envget mariadb password)"
  db: $2
  max_open: 4
  max_idle: 2
YAML
}
{
  cat <<YAML
# The playground's configuration (scripts/run.sh), published to the fake
# configuration service. Passwords are the playground's own, made at start.
brand:
  id: 1
  tag: brivel
  domain: games.example.test
  name: Playground Games
log:
  level: 2
YAML
  db_section mysql_ext ext
  db_section mysql_log log
  db_section mysql_h5sdk h5sdk
  cat <<YAML
redis5:
  host: 127.0.0.1
  port: $(envget redis port)
  pwd: ""
  db: 0
vadi:
  app: "10001"
  key: "$(cat "$state/vadi.key")"
  addr: 127.0.0.1
  port: $vadi_port
mail:
  user: "$(envget smtp user)"
  pass: "$(envget smtp password)"
  host: localhost
  port: $(envget smtp starttls_port)
fish_send_money: 1000
fish_send_yes_money: 5000
limit_give_card: 2500
wish_config: true
fish_rank_mail_to:
  - ops@example.test
  - finance@example.test
alert_mail_to:
  - oncall@example.test
metrics:
  addr: 127.0.0.1:$metrics_port
YAML
} >"$state/crontab.yaml"
curl -fsS -o /dev/null --data-binary @"$state/crontab.yaml" \
  "http://127.0.0.1:$apollo_port/admin/publish?ns=crontab.yaml"

service_dir="$state/service"
mkdir "$service_dir"
cat >"$service_dir/agollo.json" <<JSON
{"appId": "crontab", "cluster": "default", "namespaceNames": ["crontab.yaml"],
 "ip": "127.0.0.1:$apollo_port", "oneNamespaceMode": true, "tagname": "yaml",
 "enable_local_cache": true}
JSON
mail_ca="$(envget smtp ca_file)"

echo "playground: starting the service"
(cd "$service_dir" && CRONTAB_MAIL_CA_FILE="$mail_ca" exec setsid "$crontab" \
  >"$state/service.log" 2>&1 </dev/null) &
service_pid=$!
# The brand's banner line comes once the configuration is loaded, the
# connections are open and the jobs are registered.
for ((i = 0; ; i++)); do
  if grep -qx wolaiye "$state/service.log" 2>/dev/null; then break; fi
  if ! kill -0 "$service_pid" 2>/dev/null || ((i >= 600)); then
    echo "playground: the service did not start:" >&2
    tail -n 20 "$state/service.log" >&2
    exit 1
  fi
  sleep 0.1
done

in_service="cd $(printf %q "$service_dir") && CRONTAB_MAIL_CA_FILE=$(printf %q "$mail_ca")"
in_service+=" $(printf %q "$crontab")"
cat <<TEXT

The crontab playground runs (brand brivel, last month's sample payments).
  mails land in:  $(envget smtp mail_dir)  (one .eml per message)
  metrics:        http://127.0.0.1:$metrics_port/metrics
  service log:    $state/service.log
  send last month's payment ranking now (in another terminal):
    $in_service run fish-rank-monthly --force
  list the jobs:  $in_service jobs
  stop:           Ctrl-C, or kill -TERM $$ (stops everything and removes $state)

TEXT

# Until a stop (the traps) or the end of the service.
status=0
wait "$service_pid" || status=$?
service_pid=""
echo "playground: the service ended with status $status; see the lines above" >&2
tail -n 20 "$state/service.log" >&2
exit "$status"
