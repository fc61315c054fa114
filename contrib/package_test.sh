#!/usr/bin/env bash
# Builds the Debian package of a build with CPack and checks it: lintian
# reports no error; it holds the program (under its installed name, which
# does not clash with cron's), the unit, the sysusers.d entry, the manual
# page, the operations guide and the example configuration; its dependencies
# come from the program's shared libraries; the program it installs runs and
# says the package's version; the unit verifies where the package puts it;
# `cmake --install` installs the same files.
#
#   package_test.sh <build dir> <version> <Debian revision>
set -euo pipefail
build="${1:?usage: package_test.sh <build dir> <version> <revision>}"
version="${2:?usage: package_test.sh <build dir> <version> <revision>}"
revision="${3:?usage: package_test.sh <build dir> <version> <revision>}"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log" >&2; fail "cpack"; }
deb="$work/out/crontab-jobs_${version}-${revision}_amd64.deb"
[ -f "$deb" ] || fail "no $deb ($(ls "$work/out"))"

# lintian, which dislikes running as root, as root anyway: we are a build machine.
said="$(lintian --fail-on error --allow-root --suppress-tags-from-file /dev/null "$deb" 2>&1)" ||
  { echo "$said" >&2; fail "lintian reports errors"; }
echo "lintian: ${said:-clean}"

dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|; s|/$||' | sort >"$work/files"
for f in /usr/bin/crontab-jobs /lib/systemd/system/crontab-jobs.service \
  /usr/lib/sysusers.d/crontab-jobs.conf /usr/share/man/man8/crontab-jobs.8.gz \
  /usr/share/doc/crontab-jobs/copyright /usr/share/doc/crontab-jobs/changelog.Debian.gz \
  /usr/share/doc/crontab-jobs/OPERATIONS.md /usr/share/doc/crontab-jobs/examples/agollo.json \
  /usr/share/doc/crontab-jobs/examples/crontab.yaml \
  /usr/share/doc/crontab-jobs/prometheus/crontab-jobs.rules.yml; do
  grep -qx "$f" "$work/files" || fail "the package lacks $f"
done
! grep -qx /usr/bin/crontab "$work/files" || fail "the package installs /usr/bin/crontab (cron's)"

depends="$(dpkg-deb -f "$deb" Depends)"
for lib in libc6 libcurl4 libmariadb3 libsystemd0 systemd; do
  [[ "$depends" == *"$lib"* ]] || fail "Depends lacks $lib: $depends"
done

dpkg-deb -x "$deb" "$work/root"
[ "$("$work/root/usr/bin/crontab-jobs" --version)" = "crontab $version" ] ||
  fail "the installed program does not say version $version"
"$(dirname "$0")/verify_unit.sh" "$work/root/lib/systemd/system/crontab-jobs.service" \
  "$work/root/usr/bin/crontab-jobs" "$work/root/usr/share/man" >/dev/null
grep -q '^u crontab-jobs ' "$work/root/usr/lib/sysusers.d/crontab-jobs.conf" ||
  fail "no system user crontab-jobs in the sysusers.d entry"

DESTDIR="$work/installed" cmake --install "$build" --prefix /usr >/dev/null
(cd "$work/installed" && find . -mindepth 1 | sed 's|^\./|/|' | sort) >"$work/installed.files"
# Directories the package lists on their own (dpkg-deb -c) and find lists alike.
diff <(grep -v '^/$' "$work/files") "$work/installed.files" ||
  fail "cmake --install and the package differ"
echo "deploy: package $(basename "$deb") passed"
