#!/usr/bin/env bash
# The desktop program's installer under Wine: a silent install puts the files,
# the Start-menu entry, the link scheme and the uninstall entry in place, and a
# silent uninstall takes every one of them away again.
#   tests/windows/installer.sh <orvalent-...-setup.exe>
# Runs in the caller's WINEPREFIX, which must be a prefix of its own: it installs into it.
set -euo pipefail
setup=$1
[ -f "$setup" ] || { echo "installer: no installer at $setup" >&2; exit 1; }
: "${WINEPREFIX:?installer: WINEPREFIX must name a Wine prefix for this run only}"
export WINEDEBUG="${WINEDEBUG:--all}"
# Generous: a first start of a Wine program in a fresh prefix can take a while.
limit=180

pass() { echo "installer: ok: $*"; }
fail() {
  echo "installer: FAILED: $*" >&2
  exit 1
}
# Wine's console output ends its lines with CR LF.
winecmd() { timeout "$limit" wine cmd /c "$@" | tr -d '\r'; }

local_appdata="$(winecmd echo %LOCALAPPDATA%)" || fail "wine cmd did not run"
appdata="$(winecmd echo %APPDATA%)" || fail "wine cmd did not run"
[[ "$local_appdata" == [A-Za-z]:\\* && "$appdata" == [A-Za-z]:\\* ]] ||
  fail "no user folders in the prefix (LOCALAPPDATA '$local_appdata', APPDATA '$appdata')"
win_dir="$local_appdata\\Programs\\Orvalent"
win_exe="$win_dir\\orvalent-desktop.exe"
dir="$(winepath -u "$win_dir" | tr -d '\r')"
dir="${dir%/}"
link="$(winepath -u "$appdata\\Microsoft\\Windows\\Start Menu\\Programs\\Orvalent.lnk" | tr -d '\r')"
scheme_key='HKCU\Software\Classes\orvalent'
uninstall_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Orvalent'
[ ! -e "$dir" ] || fail "$dir is there before the install"

timeout "$limit" wine "$setup" /S || fail "the installer exited with status $?"
pass "silent install"

for f in orvalent-desktop.exe WebView2Loader.dll uninstall.exe README.txt; do
  [ -f "$dir/$f" ] || fail "$f is not in $win_dir"
done
pass "program, loader, README and uninstaller in $win_dir"
[ -f "$link" ] || fail "no Start-menu entry at $link"
pass "Start-menu entry"

# reg query prints each key's path, then one row per value: name, type, data,
# four spaces apart; an empty data leaves nothing after the type.
rows="$(timeout "$limit" wine reg query "$scheme_key" /s | tr -d '\r' |
  awk '/^HKEY_/ { key = $0; next }
       /^    / { sub(/^    /, ""); n = index($0, "    "); name = substr($0, 1, n - 1); rest = substr($0, n + 4)
                 n = index(rest, "    "); type = n ? substr(rest, 1, n - 1) : rest; data = n ? substr(rest, n + 4) : ""
                 print key "|" name "|" type "|" data }')" || fail "reg query $scheme_key failed"
expect_row() {
  grep -qxF "$1" <<<"$rows" || fail "no row '$1' under $scheme_key; there are:"$'\n'"$rows"
  pass "registry: $1"
}
root='HKEY_CURRENT_USER\Software\Classes\orvalent'
expect_row "$root|(Default)|REG_SZ|URL:Orvalent speed test"
expect_row "$root|URL Protocol|REG_SZ|"
expect_row "$root\\DefaultIcon|(Default)|REG_SZ|\"$win_exe\",0"
expect_row "$root\\shell\\open\\command|(Default)|REG_SZ|\"$win_exe\" \"%1\""
[ "$(grep -c . <<<"$rows")" -eq 4 ] || fail "other rows than the four under $scheme_key:"$'\n'"$rows"

entry="$(timeout "$limit" wine reg query "$uninstall_key" /v UninstallString | tr -d '\r')" ||
  fail "no uninstall entry $uninstall_key"
grep -qF "\"$win_dir\\uninstall.exe\"" <<<"$entry" || fail "the uninstall entry does not name $win_dir\\uninstall.exe:"$'\n'"$entry"
pass "uninstall entry"

# Started plainly, an NSIS uninstaller runs a copy of itself from the temporary
# folder and returns at once; with _? it runs in place, and so is waited for, but
# cannot delete itself or the folder it is in.
timeout "$limit" wine "$dir/uninstall.exe" /S "_?=$win_dir" || fail "the uninstaller exited with status $?"
pass "silent uninstall"
left="$(cd "$dir" && find . -mindepth 1 ! -name uninstall.exe)"
[ -z "$left" ] || fail "left in $win_dir:"$'\n'"$left"
rm -f "$dir/uninstall.exe"
rmdir "$dir"
pass "files removed"
[ ! -e "$link" ] || fail "the Start-menu entry is still at $link"
pass "Start-menu entry removed"
for key in "$scheme_key" "$uninstall_key"; do
  if timeout "$limit" wine reg query "$key" >/dev/null 2>&1; then fail "$key is still there"; fi
  pass "$key removed"
done
