#!/usr/bin/env bash
# Makes the Debian package (scripts/package) and checks it without installing
# it: lintian finds no error; it holds the files it should, owned by root, with
# the server's flags file as a conffile; the unpacked server serves HTTP with the
# flags of the unpacked /etc/default/orvalent-server (on a free port and a
# throwaway result store) and stops cleanly on SIGTERM; the manual pages render
# without warnings and name every flag of the programs' --help; systemd accepts
# the unit, and its sandbox keeps a low exposure score.
#   tests/packaging/deb_check.sh
set -euo pipefail
cd "$(dirname "$0")/../.."

fail() {
  echo "deb_check: $*" >&2
  exit 1
}

scripts/package
arch="$(dpkg --print-architecture)"
version="$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' build/CPackConfig.cmake)"
deb="dist/orvalent_${version}_$arch.deb"
[ -f "$deb" ] || fail "no $deb"

tmp="$(mktemp -d)"
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT

# lintian: no errors; what else it says is shown.
if ! lintian --fail-on error "$deb" >"$tmp/lintian" 2>&1; then
  cat "$tmp/lintian" >&2
  fail "lintian reports errors"
fi
grep -v '^running with root privileges' "$tmp/lintian" || true

# The file list, owners and control files.
cat >"$tmp/expected" <<LIST
./etc/default/orvalent-server
./usr/bin/orvalent-cli
./usr/bin/orvalent-desktop
./usr/bin/orvalent-server
./usr/lib/systemd/system/orvalent-server.service
./usr/lib/systemd/user/orvalent-scheduled.service
./usr/lib/systemd/user/orvalent-scheduled.timer
./usr/share/applications/orvalent-desktop.desktop
./usr/share/doc/orvalent/changelog.gz
./usr/share/doc/orvalent/copyright
./usr/share/icons/hicolor/128x128/apps/orvalent-desktop.png
./usr/share/icons/hicolor/16x16/apps/orvalent-desktop.png
./usr/share/icons/hicolor/256x256/apps/orvalent-desktop.png
./usr/share/icons/hicolor/32x32/apps/orvalent-desktop.png
./usr/share/icons/hicolor/48x48/apps/orvalent-desktop.png
./usr/share/icons/hicolor/64x64/apps/orvalent-desktop.png
./usr/share/icons/hicolor/scalable/apps/orvalent-desktop.svg
./usr/share/man/man1/orvalent-cli.1.gz
./usr/share/man/man1/orvalent-desktop.1.gz
./usr/share/man/man1/orvalent-server.1.gz
./usr/share/metainfo/orvalent-desktop.metainfo.xml
LIST
dpkg-deb -c "$deb" >"$tmp/contents"
awk '$1 !~ /^d/ {print $6}' "$tmp/contents" | sort >"$tmp/files"
if ! diff -u "$tmp/expected" "$tmp/files" >&2; then
  fail "the package's files differ from the expected ones (- expected, + packed)"
fi
owners="$(awk '{print $2}' "$tmp/contents" | sort -u)"
[ "$owners" = "root/root" ] || fail "files owned by $owners, not root/root"

dpkg-deb -e "$deb" "$tmp/control"
[ "$(cat "$tmp/control/conffiles")" = "/etc/default/orvalent-server" ] ||
  fail "conffiles is not /etc/default/orvalent-server: $(cat "$tmp/control/conffiles")"
for script in postinst prerm postrm; do
  [ -x "$tmp/control/$script" ] || fail "no executable $script"
  sh -n "$tmp/control/$script" || fail "$script is not valid sh"
  grep -q "'orvalent-server.service'" "$tmp/control/$script" || fail "$script does not name the unit"
done
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = orvalent ] || fail "Package: $(field Package)"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture: $(field Architecture)"
[ "$(field Section)" = net ] || fail "Section: $(field Section)"
# CPack's scan of the programs' libraries, which these are among.
depends="$(field Depends | tr ',' '\n' | sed 's/^ *//; s/ .*//')"
for lib in libc6 libssl3 libsqlite3-0 libgtk-3-0; do
  grep -qx "$lib" <<<"$depends" || fail "Depends lacks $lib: $(field Depends)"
done

root="$tmp/root"
dpkg-deb -x "$deb" "$root"

# The package's version is the programs' own, "-" made "~".
text="$("$root/usr/bin/orvalent-server" --version)"
text="${text#orvalent-server }"
[ "$(field Version)" = "${text//-/\~}" ] || fail "Version $(field Version) for orvalent-server $text"
[ "$("$root/usr/bin/orvalent-cli" --version)" = "orvalent-cli $text" ] || fail "orvalent-cli is not $text"
zcat "$root/usr/share/doc/orvalent/changelog.gz" | head -1 | grep -qF "orvalent ($(field Version))" ||
  fail "the changelog's first entry is not $(field Version)"

for program in orvalent-server orvalent-cli orvalent-desktop; do
  elf="$root/usr/bin/$program"
  file -b "$elf" | grep -q ', stripped' || fail "$program is not stripped: $(file -b "$elf")"
  if readelf -d "$elf" | grep -Eq 'RPATH|RUNPATH'; then fail "$program has a run path"; fi
done

# The unit starts the packaged program with the packaged flags file.
unit="$root/usr/lib/systemd/system/orvalent-server.service"
grep -qx 'EnvironmentFile=-/etc/default/orvalent-server' "$unit" || fail "the unit does not read /etc/default/orvalent-server"
grep -qx 'ExecStart=/usr/bin/orvalent-server $ORVALENT_SERVER_OPTS' "$unit" || fail "the unit's ExecStart is not the packaged program with ORVALENT_SERVER_OPTS"

# The timer runs the packaged program once an hour, and no script turns it on.
user_units="$root/usr/lib/systemd/user"
grep -qx 'ExecStart=/usr/bin/orvalent-cli' "$user_units/orvalent-scheduled.service" ||
  fail "orvalent-scheduled.service does not run the packaged orvalent-cli"
grep -qx 'Type=oneshot' "$user_units/orvalent-scheduled.service" || fail "orvalent-scheduled.service is not oneshot"
grep -qx 'OnCalendar=hourly' "$user_units/orvalent-scheduled.timer" || fail "orvalent-scheduled.timer is not hourly"
grep -q '^RandomizedDelaySec=' "$user_units/orvalent-scheduled.timer" ||
  fail "orvalent-scheduled.timer has no random delay"
if grep -l orvalent-scheduled "$tmp/control/"{postinst,prerm,postrm} >/dev/null; then fail "a maintainer script names orvalent-scheduled"; fi

# The serving test point of /etc/default/orvalent-server, moved to a free
# port, a result store of this run's and no UDP service.
mapfile -t lines < <(grep '^ORVALENT_SERVER_OPTS=' "$root/etc/default/orvalent-server")
[ "${#lines[@]}" -eq 1 ] || fail "/etc/default/orvalent-server sets ORVALENT_SERVER_OPTS ${#lines[@]} times"
line="${lines[0]#ORVALENT_SERVER_OPTS=}"
line="${line#\"}"
line="${line%\"}"
read -ra opts <<<"$line"
args=()
listen="" db=""
for ((i = 0; i < ${#opts[@]}; i++)); do
  case "${opts[i]}" in
    --listen) listen="${opts[++i]}"; args+=(--listen "${listen%:*}:0") ;;
    --db) db="${opts[++i]}"; args+=(--db "$tmp/orvalent.db") ;;
    *) args+=("${opts[i]}") ;;
  esac
done
[ "$listen" = "[::]:8080" ] || fail "the packaged flags listen on '$listen', not [::]:8080"
[ "$db" = "/var/lib/orvalent/orvalent.db" ] || fail "the packaged flags keep results in '$db', not the state directory"
args+=(--udp-port 0)

"$root/usr/bin/orvalent-server" "${args[@]}" >"$tmp/server.out" 2>&1 &
server_pid=$!
port=""
for _ in $(seq 100); do
  port="$(sed -n 's/.* listening on [^ ]*:\([0-9][0-9]*\) .*/\1/p' "$tmp/server.out")"
  [ -n "$port" ] && break
  kill -0 "$server_pid" 2>/dev/null || { cat "$tmp/server.out" >&2; fail "the server exited at start"; }
  sleep 0.1
done
[ -n "$port" ] || { cat "$tmp/server.out" >&2; fail "the server did not listen within 10 s"; }

# get PATH [ADDRESS]
get() {
  local answer host="${2:-127.0.0.1}"
  exec 3<>"/dev/tcp/$host/$port" || fail "cannot connect to $host port $port"
  printf 'GET %s HTTP/1.1\r\nHost: localhost:%s\r\nConnection: close\r\n\r\n' "$1" "$port" >&3
  answer="$(timeout 10 cat <&3 | tr -d '\r')"
  exec 3<&-
  printf '%s\n' "$answer"
}
info="$(get /api/info)"
[ "$(head -1 <<<"$info")" = "HTTP/1.1 200 OK" ] || fail "GET /api/info: $(head -1 <<<"$info")"
grep -qF "\"version\":\"$text\"" <<<"$info" || fail "GET /api/info does not give version $text: $info"
# One socket serves both families; an IPv4 client is told its IPv4 address.
grep -qF '"clientIp":"127.0.0.1"' <<<"$info" || fail "GET /api/info over IPv4 does not name 127.0.0.1: $info"
if grep -q '^0\{31\}1 ' /proc/net/if_inet6 2>/dev/null; then
  info6="$(get /api/info ::1)"
  grep -qF '"clientIp":"::1"' <<<"$info6" || fail "GET /api/info over IPv6: $info6"
fi
page="$(get /)"
[ "$(head -1 <<<"$page")" = "HTTP/1.1 200 OK" ] || fail "GET /: $(head -1 <<<"$page")"
grep -qi '^content-type: text/html' <<<"$page" || fail "GET / is not HTML"
[ "$(stat -c %a "$tmp/orvalent.db")" = 600 ] || fail "the result store is not the owner's only"

kill -TERM "$server_pid"
for _ in $(seq 100); do
  kill -0 "$server_pid" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$server_pid" 2>/dev/null; then fail "the server did not stop within 10 s of SIGTERM"; fi
status=0
wait "$server_pid" || status=$?
server_pid=""
[ "$status" -eq 0 ] || { cat "$tmp/server.out" >&2; fail "the server stopped with status $status on SIGTERM"; }

# Manual pages: no warnings from groff, and every flag of --help explained.
for program in orvalent-server orvalent-cli orvalent-desktop; do
  page="$root/usr/share/man/man1/$program.1.gz"
  warnings="$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)"
  [ -z "$warnings" ] || fail "$program.1: $warnings"
  LC_ALL=C.UTF-8 MANWIDTH=80 man -l "$page" 2>/dev/null >"$tmp/$program.txt"
  grep -q '^NAME' "$tmp/$program.txt" || fail "$program.1 renders no NAME section"
done
for program in orvalent-server orvalent-cli; do
  for flag in $("$root/usr/bin/$program" --help | grep -oE -- '--[a-z][a-z-]*' | sort -u); do
    grep -qE -- "(^|[^a-z-])$flag([^a-z-]|\$)" "$tmp/$program.txt" || fail "$program.1 does not explain $flag"
  done
done

# systemd: the unit against the machine's own units (verify starts a
# transaction, which needs them), and its exposure at most 2.0.
units=/usr/lib/systemd/system
[ -f "$units/sysinit.target" ] || units=/lib/systemd/system
if ! command -v systemd-analyze >/dev/null; then
  echo "deb_check: systemd-analyze is not on this machine, the unit is not checked"
elif [ ! -f "$units/sysinit.target" ]; then
  echo "deb_check: no systemd units on this machine, the unit is not verified"
  systemd-analyze security --offline=yes --threshold=20 --no-pager "$unit" >/dev/null ||
    fail "systemd-analyze security: the unit's exposure is above 2.0"
else
  cp -an "$units/." "$root/usr/lib/systemd/system/"
  if ! verify="$(systemd-analyze verify --root="$root" --man=no /usr/lib/systemd/system/orvalent-server.service 2>&1)" ||
    [ -n "$verify" ]; then
    fail "systemd-analyze verify: $verify"
  fi
  # The user units as systemd reads any unit, from beside the system's (verify
  # finds units there, and needs no user manager then).
  cp "$user_units"/orvalent-scheduled.* "$root/usr/lib/systemd/system/"
  if ! verify="$(systemd-analyze verify --root="$root" --man=no /usr/lib/systemd/system/orvalent-scheduled.service \
    /usr/lib/systemd/system/orvalent-scheduled.timer 2>&1)" || [ -n "$verify" ]; then
    fail "systemd-analyze verify of the user timer: $verify"
  fi
  security="$(systemd-analyze security --offline=yes --threshold=20 --no-pager "$unit" 2>&1)" ||
    { echo "$security" >&2; fail "systemd-analyze security: the unit's exposure is above 2.0"; }
  tail -1 <<<"$security"
fi
echo "deb_check: $deb passes"
