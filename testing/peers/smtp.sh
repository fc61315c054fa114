#!/usr/bin/env bash
# Starts or stops the SMTP server for tests (smtp.py, on Debian's python3-aiosmtpd).
#
#   smtp.sh start <state dir>   makes a throw-away certificate authority and a
#                               server certificate for "localhost" (openssl),
#                               starts the server on free 127.0.0.1 ports and
#                               writes <state dir>/smtp.env
#   smtp.sh stop <state dir>    stops it and removes its files
#
# smtp.env holds host, the listener ports (tls_port, starttls_port,
# starttls_login_plain_port, starttls_login_port, plain_port; see smtp.py),
# user, password (made fresh for each start), ca_file (the authority's
# certificate) and mail_dir (received messages as .eml with a .json record of
# the session each). Both commands are idempotent.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/common.sh"

peer_args smtp "$@"

make_certificates() {
  local ec=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
  openssl req -x509 "${ec[@]}" -keyout "$dir/ca.key" -out "$dir/ca.pem" -days 400 \
    -subj "/CN=crontab test mail CA" \
    -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
  openssl req "${ec[@]}" -keyout "$dir/server.key" -out "$dir/server.csr" \
    -subj "/CN=localhost" 2>/dev/null
  printf '%s\n' "basicConstraints=CA:FALSE" "keyUsage=critical,digitalSignature" \
    "extendedKeyUsage=serverAuth" "subjectAltName=DNS:localhost" >"$dir/server.ext"
  openssl x509 -req -in "$dir/server.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" \
    -CAcreateserial -days 400 -extfile "$dir/server.ext" -out "$dir/server.pem" 2>/dev/null
}

do_start() {
  if [ -s "$env_file" ] && pid_alive "$dir/smtp.pid"; then
    return 0
  fi
  do_stop
  mkdir -p "$dir/mail"
  umask 077
  make_certificates
  random_secret >"$dir/password"
  setsid /usr/bin/python3 "$here/smtp.py" \
    --env "$env_file" --mail-dir "$dir/mail" --user "mailer@example.test" \
    --password-file "$dir/password" --cert "$dir/server.pem" --key "$dir/server.key" \
    --ca "$dir/ca.pem" </dev/null >"$dir/smtp.log" 2>&1 &
  echo $! >"$dir/smtp.pid"
  local i
  for ((i = 0; i < 200; i++)); do
    if [ -s "$env_file" ]; then
      return 0
    fi
    if ! pid_alive "$dir/smtp.pid"; then
      break
    fi
    sleep 0.05
  done
  echo "smtp: server did not start, see $dir/smtp.log" >&2
  stop_pid "$dir/smtp.pid"
  return 1
}

do_stop() {
  stop_pid "$dir/smtp.pid"
  rm -rf "$dir" "$env_file"
}

case "$cmd" in
  start) do_start ;;
  stop) do_stop ;;
  *) echo "usage: $0 start|stop <state dir>" >&2; exit 64 ;;
esac
