#!/usr/bin/env bash
# Starts or stops two throw-away Redis servers for tests.
#
#   redis.sh start <state dir>   an open server and one that requires a password,
#                                both on 127.0.0.1 and free ports; writes
#                                <state dir>/redis.env
#   redis.sh stop <state dir>    stops both and removes their files
#
# The env file holds host, port (the open server), auth_port and auth_password
# (the server with requirepass; the password is made fresh for each start).
# Both commands are idempotent.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/common.sh"

peer_args redis "$@"

# start_one NAME PORT [PASSWORD]: true once the server answers on PORT.
start_one() {
  local name="$1" port="$2" password="${3:-}" i
  local conf="$dir/$name.conf"
  (
    umask 077
    {
      echo "port $port"
      echo "bind 127.0.0.1"
      echo "protected-mode no"
      echo "daemonize yes"
      echo "pidfile $dir/$name.pid"
      echo "logfile $dir/$name.log"
      echo "dir $dir"
      echo "save \"\""
      echo "appendonly no"
      if [ -n "$password" ]; then echo "requirepass $password"; fi
    } >"$conf"
  )
  redis-server "$conf" >/dev/null 2>&1 || return 1
  for ((i = 0; i < 100; i++)); do
    if pid_alive "$dir/$name.pid" &&
      REDISCLI_AUTH="$password" redis-cli -h 127.0.0.1 -p "$port" ping 2>/dev/null | grep -q PONG; then
      return 0
    fi
    sleep 0.05
  done
  stop_pid "$dir/$name.pid"
  return 1
}

# start_free NAME [PASSWORD]: starts NAME on a free port and prints the port.
start_free() {
  local name="$1" password="${2:-}" try port
  for try in 1 2 3 4 5; do
    port="$(free_port)"
    if start_one "$name" "$port" "$password"; then
      echo "$port"
      return 0
    fi
  done
  echo "redis: $name did not start, see $dir/$name.log" >&2
  return 1
}

do_start() {
  if [ -s "$env_file" ] && pid_alive "$dir/open.pid" && pid_alive "$dir/auth.pid"; then
    return 0
  fi
  do_stop
  mkdir -p "$dir"
  local port auth_port password
  password="$(random_secret)"
  port="$(start_free open)"
  auth_port="$(start_free auth "$password")"
  umask 077
  cat >"$env_file.tmp" <<ENV
host=127.0.0.1
port=$port
auth_port=$auth_port
auth_password=$password
ENV
  mv "$env_file.tmp" "$env_file"
}

do_stop() {
  # Each server lingers about two seconds after its goodbye: stop both at once.
  stop_pid "$dir/open.pid" &
  stop_pid "$dir/auth.pid" &
  wait
  rm -rf "$dir" "$env_file" "$env_file.tmp"
}

case "$cmd" in
  start) do_start ;;
  stop) do_stop ;;
  *) echo "usage: $0 start|stop <state dir>" >&2; exit 64 ;;
esac
