#!/usr/bin/env bash
# Starts or stops a throw-away MariaDB server for tests.
#
#   mariadb.sh start <state dir>   server in <state dir>/mariadb on 127.0.0.1 and a
#                                  free port; writes <state dir>/mariadb.env
#   mariadb.sh stop <state dir>    stops it and removes its data (the installed
#                                  template in the cache folder stays for the
#                                  next start)
#   mariadb.sh restart <state dir> shuts the running server down and starts it
#                                  again on the same port with the same data
#                                  (a server restart under a client, for tests
#                                  that start a server of their own)
#   mariadb.sh down <state dir>    shuts the server down, keeping its data
#   mariadb.sh up <state dir>      starts it again after down
#
# The env file holds host, port, user and password (a test login with a password
# made fresh for each start), user2 and password2 (a second such login), socket
# and the databases the fixtures created. Both commands are
# idempotent: start does nothing while the server answers, stop does nothing
# when nothing runs.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/common.sh"

peer_args mariadb "$@"
pidfile="$dir/mariadbd.pid"
# Installed data directories are cached per server version and user, outside
# the state dir, so that the builds of one machine share them.
cache="${CRONTAB_PEER_CACHE:-${TMPDIR:-/tmp}/crontab-peer-cache-$(id -u)}"
template="$cache/mariadb-$(mariadbd --version | awk '{print $3}')"
sock="$dir/mysqld.sock"
user_args=()
if [ "$(id -u)" = 0 ]; then user_args=(--user=root); fi

# MySQL 8's default sql_mode, so that statements a production server refuses
# (a column outside GROUP BY, a value that does not fit) fail here too; only
# NO_ZERO_DATE and NO_ZERO_IN_DATE are left out, because the operator's
# tables hold zero dates ('0000-00-00': the wish reset writes them).
sql_mode="ONLY_FULL_GROUP_BY,STRICT_TRANS_TABLES,ERROR_FOR_DIVISION_BY_ZERO,NO_ENGINE_SUBSTITUTION"

client() {
  mariadb --no-defaults --protocol=socket --socket="$sock" -uroot "$@"
}

server_up() {
  pid_alive "$pidfile" && mariadb-admin --no-defaults --protocol=socket --socket="$sock" \
    -uroot --connect-timeout=2 ping >/dev/null 2>&1
}

start_server() {
  local port="$1" i
  mariadbd --no-defaults "${user_args[@]}" \
    --datadir="$dir/data" --socket="$sock" --pid-file="$pidfile" \
    --bind-address=127.0.0.1 --port="$port" --skip-name-resolve \
    --log-error="$dir/error.log" --skip-log-bin --innodb-buffer-pool-size=32M \
    --innodb-log-file-size=8M --innodb-flush-log-at-trx-commit=0 --skip-innodb-doublewrite \
    --performance-schema=OFF --max-connections=200 \
    --character-set-server=utf8mb4 --collation-server=utf8mb4_general_ci \
    --sql-mode="$sql_mode" \
    >/dev/null 2>&1 &
  local pid=$!
  for ((i = 0; i < 300; i++)); do
    if mariadb-admin --no-defaults --protocol=socket --socket="$sock" -uroot \
      --connect-timeout=1 ping >/dev/null 2>&1; then
      return 0
    fi
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  return 1
}

do_start() {
  if [ -s "$env_file" ] && server_up; then
    return 0
  fi
  do_stop
  mkdir -p "$dir"
  # A freshly installed data directory is kept as a template that every
  # build's start copies: installing takes most of the start-up time, copying
  # is quick. It is made in a scratch folder and moved into place whole, so a
  # template that exists is complete, also when several builds start at once.
  if [ ! -d "$template" ]; then
    mkdir -p "$(dirname "$template")"
    local scratch
    scratch="$(mktemp -d "$template.XXXXXX")"
    mariadb-install-db --no-defaults "${user_args[@]}" --datadir="$scratch/data" \
      --auth-root-authentication-method=normal --skip-test-db --skip-name-resolve \
      >"$dir/install.log" 2>&1 || { cat "$dir/install.log" >&2; rm -rf "$scratch"; exit 1; }
    mv -T "$scratch/data" "$template" 2>/dev/null || true  # another start may have won
    rm -rf "$scratch"
  fi
  cp -a "$template" "$dir/data"

  local port="" try
  for try in 1 2 3 4 5; do
    port="$(free_port)"
    if start_server "$port"; then break; fi
    port=""
    # Another run took the port between our choice and the bind: pick again.
  done
  if [ -z "$port" ]; then
    echo "mariadb: server did not start, see $dir/error.log" >&2
    tail -n 20 "$dir/error.log" >&2 || true
    exit 1
  fi

  local password password2
  password="$(random_secret)"
  password2="$(random_secret)"
  {
    for f in "$here"/sql/*.sql; do cat "$f"; echo; done
    for u in "crontab:$password" "crontab2:$password2"; do
      for h in 127.0.0.1 localhost; do
        echo "CREATE USER '${u%%:*}'@'$h' IDENTIFIED BY '${u#*:}';"
        echo "GRANT ALL ON *.* TO '${u%%:*}'@'$h';"
      done
    done
  } | client

  umask 077
  cat >"$env_file.tmp" <<ENV
host=127.0.0.1
port=$port
user=crontab
password=$password
user2=crontab2
password2=$password2
socket=$sock
databases=h5sdk,log
ENV
  mv "$env_file.tmp" "$env_file"
}

shutdown_server() {
  if pid_alive "$pidfile"; then
    # mariadbd removes its pid file while it shuts down: keep a copy so that
    # stop_pid can still wait for the process to be gone.
    cp "$pidfile" "$dir/stopping.pid"
    mariadb-admin --no-defaults --protocol=socket --socket="$sock" -uroot \
      --connect-timeout=2 shutdown >/dev/null 2>&1 || true
    stop_pid "$dir/stopping.pid"
  fi
  stop_pid "$pidfile"
}

do_stop() {
  shutdown_server
  rm -rf "$dir" "$env_file" "$env_file.tmp"
}

env_port() {
  local port
  port="$(sed -n 's/^port=//p' "$env_file" 2>/dev/null)"
  if [ -z "$port" ]; then
    echo "mariadb: no server was started in $state" >&2
    exit 1
  fi
  echo "$port"
}

do_up() {
  local port
  port="$(env_port)"
  server_up && return 0
  start_server "$port" || { echo "mariadb: start failed, see $dir/error.log" >&2; exit 1; }
}

case "$cmd" in
  start) do_start ;;
  stop) do_stop ;;
  restart) env_port >/dev/null && shutdown_server && do_up ;;
  down) env_port >/dev/null && shutdown_server ;;
  up) do_up ;;
  *) echo "usage: $0 start|stop|restart|down|up <state dir>" >&2; exit 64 ;;
esac
