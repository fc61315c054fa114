# Helpers shared by the peer scripts (sourced, not run).

# free_port: prints a TCP port on 127.0.0.1 that nothing listens on right now.
free_port() {
  /usr/bin/python3 - <<'PY'
import socket
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])
s.close()
PY
}

# pid_alive PIDFILE: true when the file names a running process.
pid_alive() {
  [ -s "$1" ] && kill -0 "$(cat "$1")" 2>/dev/null
}

# stop_pid PIDFILE: SIGTERM, wait up to 30 s, then SIGKILL; removes the file.
stop_pid() {
  local pidfile="$1" pid i
  if pid_alive "$pidfile"; then
    pid="$(cat "$pidfile")"
    kill -TERM "$pid" 2>/dev/null || true
    for ((i = 0; i < 300; i++)); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    if kill -0 "$pid" 2>/dev/null; then
      kill -KILL "$pid" 2>/dev/null || true
      sleep 0.2
    fi
  fi
  rm -f "$pidfile"
}

# random_secret: a fresh password for one peer run (never a built-in one).
random_secret() {
  openssl rand -hex 16
}

# peer_args NAME "$@": reads the command line of a peer script (start|stop
# <state dir>) into cmd, state (absolute, created), dir ($state/NAME) and
# env_file ($state/NAME.env); prints the usage and exits 64 when it is wrong.
peer_args() {
  local name="$1"
  cmd="${2:-}"
  state="${3:-}"
  if [ -z "$cmd" ] || [ -z "$state" ]; then
    echo "usage: $0 start|stop <state dir>" >&2
    exit 64
  fi
  mkdir -p "$state"
  state="$(cd "$state" && pwd)"
  dir="$state/$name"
  env_file="$state/$name.env"
}
