#!/usr/bin/env bash
# Installs every Debian package the project needs to build, test and run.
# Idempotent: when everything is present it does nothing (no network).
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config git
  clang-14 libclang-rt-14-dev
  libcurl4-openssl-dev nlohmann-json3-dev libyaml-cpp-dev
  libsoci-dev libboost-dev libmariadb-dev
  libhiredis-dev libssl-dev zlib1g-dev
  libhowardhinnant-date-dev tzdata libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev libspdlog-dev libmsgpack-cxx-dev
  libcpp-httplib-dev libmicrohttpd-dev libsystemd-dev
  mariadb-server redis-server python3-aiosmtpd faketime openssl prometheus
  mime-support ca-certificates procps iproute2 curl systemd dpkg-dev lintian
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" != 0 ]; then SUDO=sudo; fi
  # Packages with a service (mariadb-server, redis-server, prometheus) start
  # it from their install scripts. The tests start their own servers, so no
  # service is started here: a policy-rc.d that denies every start (the
  # Debian way; containers often have one already) is put in place for the
  # install, and only ours is removed afterwards.
  policy=/usr/sbin/policy-rc.d
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\n# scripts/setup.sh: no service starts during the install\nexit 101\n' |
      $SUDO tee "$policy" >/dev/null
    $SUDO chmod 755 "$policy"
    trap '$SUDO rm -f "$policy"' EXIT
  fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
