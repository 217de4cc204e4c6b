#!/usr/bin/env bash
# orvalent-desktop.exe under Wine, which has no WebView2 runtime: the first
# start registers the link scheme, takes the instance lock and says in a
# message box that the runtime is missing; a later start with a link hands it
# over and ends with 0 while that box is up; answering the box ends the first
# with 1. Needs a display (run under xvfb-run) and the caller's WINEPREFIX.
#   tests/windows/desktop_e2e.sh <orvalent-desktop.exe> <desktop_dialog_probe.exe>
set -euo pipefail
exe=$1 probe=$2
[ -n "${WINEPREFIX:-}" ] || { echo "desktop_e2e: set WINEPREFIX to a prefix of the run's own" >&2; exit 1; }

work="$(mktemp -d)"
first_pid=""
cleanup() {
  [ -n "$first_pid" ] && kill "$first_pid" 2>/dev/null && wait "$first_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
die() {
  echo "desktop_e2e: $*" >&2
  [ -f "$work/first.err" ] && sed 's/^/  first: /' "$work/first.err" >&2
  exit 1
}

# What the program loads: the system's own DLLs and the WebView2 loader beside it.
allowed=" ADVAPI32.dll bcrypt.dll CRYPT32.dll GDI32.dll KERNEL32.dll msvcrt.dll ole32.dll SHELL32.dll SHLWAPI.dll USER32.dll WS2_32.dll WebView2Loader.dll "
for dll in $(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^[[:space:]]*DLL Name: //p'); do
  [[ "$allowed" == *" $dll "* ]] || die "the program needs $dll"
done
[ -f "$(dirname "$exe")/WebView2Loader.dll" ] || die "no WebView2Loader.dll beside the program"
echo "desktop_e2e: ok: system DLLs and the WebView2 loader only"

wine reg delete 'HKCU\Software\Classes\orvalent' /f >/dev/null 2>&1 || true

timeout 120 wine "$exe" >"$work/first.out" 2>"$work/first.err" &
first_pid=$!
box="$(timeout 90 wine "$probe" Orvalent 60)" || die "no message box from the first start"
case "$box" in
  *"WebView2 Runtime is not installed"*"https://developer.microsoft.com/microsoft-edge/webview2/"*) ;;
  *) die "the message box reads: $box" ;;
esac
echo "desktop_e2e: ok: the first start says the runtime is missing"

# The link scheme, pointing at this program.
win_exe="$(winepath -w "$exe" 2>/dev/null | tr -d '\r')"
rows="$(wine reg query 'HKCU\Software\Classes\orvalent' /s 2>/dev/null | tr -d '\r')"
expect_row() {
  grep -qF -- "$1" <<<"$rows" || die "no registry row '$1' in:
$rows"
}
expect_row 'URL:Orvalent speed test'
expect_row 'URL Protocol'
expect_row "\"$win_exe\",0"
expect_row "\"$win_exe\" \"%1\""
echo "desktop_e2e: ok: the link scheme rows name $win_exe"

# A later start, as a link in a browser would make it: handed over, ended with 0.
start=$SECONDS
timeout 60 wine "$exe" "orvalent://open?server=https%3A%2F%2Fspeed.example.test" >"$work/second.out" 2>&1 ||
  die "the later start ended with $? ($(cat "$work/second.out"))"
kill -0 "$first_pid" 2>/dev/null || die "the first start ended when the later one came"
timeout 30 wine "$probe" Orvalent 5 >/dev/null || die "the first start's message box went away"
echo "desktop_e2e: ok: a later start with a link handed it over and ended with 0 in $((SECONDS - start)) s"

# The first start loaded (and so wrote) its configuration with a device.
appdata="$(winepath -u "$(wine cmd /c echo %APPDATA% 2>/dev/null | tr -d '\r')" 2>/dev/null)"
config="$appdata/Orvalent/config.json"
[ -f "$config" ] || die "no configuration at $config"
grep -q '"device"' "$config" || die "no device in $config: $(cat "$config")"
# A link only proposes its server, which the page asks about: nothing is saved for it yet.
! grep -q 'speed.example.test' "$config" || die "the link's server was saved without being accepted"
echo "desktop_e2e: ok: the configuration is in %APPDATA%\\Orvalent\\config.json"

timeout 30 wine "$probe" Orvalent 10 press >/dev/null || die "could not answer the message box"
rc=0
wait "$first_pid" || rc=$?
first_pid=""
[ "$rc" = 1 ] || die "the first start ended with $rc, not 1"
grep -q "WebView2 Runtime is not installed" "$work/first.err" || die "the first start wrote no start-up problem"
echo "desktop_e2e: ok: answering the box ends the first start with 1 and the problem written"

# The lock went with it: the next start is a first start again.
timeout 120 wine "$exe" >/dev/null 2>&1 &
first_pid=$!
timeout 90 wine "$probe" Orvalent 60 press >/dev/null || die "a start after the first ended found no lock to take"
rc=0
wait "$first_pid" || rc=$?
first_pid=""
[ "$rc" = 1 ] || die "the start after the first ended with $rc, not 1"
echo "desktop_e2e: ok: a start after the first ended takes the lock again"
