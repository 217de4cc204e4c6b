#!/usr/bin/env bash
# The desktop program's installer under Wine: a silent install puts the files,
# the Start-menu entry, the link scheme and the uninstall entry in place; an
# install over a running Orvalent closes it first (silently, or after asking:
# OK goes on, Cancel changes nothing) and one that cannot close it changes
# nothing; a silent uninstall closes a running Orvalent and takes every piece
# away again, but leaves a link scheme that another copy of the program has taken.
#   tests/windows/installer.sh <orvalent-...-setup.exe> <desktop_dialog_probe.exe>
# Runs in the caller's WINEPREFIX, which must be a prefix of its own: it installs
# into it. Needs a display (run under xvfb-run): the program and the wizard have windows.
set -euo pipefail
setup=$1 probe=$2
[ -f "$setup" ] || { echo "installer: no installer at $setup" >&2; exit 1; }
[ -f "$probe" ] || { echo "installer: no dialog probe at $probe" >&2; exit 1; }
: "${WINEPREFIX:?installer: WINEPREFIX must name a Wine prefix for this run only}"
export WINEDEBUG="${WINEDEBUG:--all}"
# Generous: a first start of a Wine program in a fresh prefix can take a while.
limit=180

work="$(mktemp -d)"
running_pid="" setup_pid=""
cleanup() {
  local pid
  for pid in $running_pid $setup_pid; do kill -CONT "$pid" 2>/dev/null && kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

pass() { echo "installer: ok: $*"; }
fail() {
  echo "installer: FAILED: $*" >&2
  exit 1
}
# Wine's console output ends its lines with CR LF.
winecmd() { timeout "$limit" wine cmd /c "$@" | tr -d '\r'; }
probe() { timeout "$limit" wine "$probe" "$@" | tr -d '\r'; }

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
held="orvalent-desktop.exe WebView2Loader.dll"
[ ! -e "$dir" ] || fail "$dir is there before the install"

silent_install() { timeout "$limit" wine "$setup" /S || fail "the installer exited with status $?"; }
# Started plainly, an NSIS uninstaller runs a copy of itself from the temporary
# folder and returns at once; with _? it runs in place, and so is waited for, but
# cannot delete itself or the folder it is in.
silent_uninstall() {
  timeout "$limit" wine "$dir/uninstall.exe" /S "_?=$win_dir" || fail "the uninstaller exited with status $?"
  rm -f "$dir/uninstall.exe"
}
# reg query prints each key's path, then one row per value: name, type, data,
# four spaces apart; an empty data leaves nothing after the type.
scheme_rows() {
  timeout "$limit" wine reg query "$scheme_key" /s | tr -d '\r' |
    awk '/^HKEY_/ { key = $0; next }
         /^    / { sub(/^    /, ""); n = index($0, "    "); name = substr($0, 1, n - 1); rest = substr($0, n + 4)
                   n = index(rest, "    "); type = n ? substr(rest, 1, n - 1) : rest; data = n ? substr(rest, n + 4) : ""
                   print key "|" name "|" type "|" data }'
}

# The installed program as a running Orvalent: without a WebView2 runtime it
# holds its window, its lock and its files while its message box is up.
start_orvalent() {
  # Not under timeout: the pid is the program's own, to be stopped and watched.
  wine "$dir/orvalent-desktop.exe" >"$work/orvalent.log" 2>&1 &
  running_pid=$!
  probe Orvalent 120 >/dev/null || fail "the installed program showed no message box"
}
# The exit status of a background process that is to end within $2 seconds, 124 if it does not.
finish() {
  local i
  for ((i = 0; i < $2 * 10; i++)); do
    kill -0 "$1" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$1" 2>/dev/null && return 124
  wait "$1"
}
# The installer waits for the program to end; its Unix process follows a moment later.
expect_ended() {
  local rc=0
  finish "$running_pid" 10 || rc=$?
  [ "$rc" != 124 ] || fail "the running Orvalent did not end"
  running_pid=""
}
# An older install: its files differ from the setup's (trailing bytes leave a program runnable).
age() {
  local f
  for f in $held; do printf older >>"$dir/$f"; done
  mkdir -p "$work/old"
  for f in $held; do cp "$dir/$f" "$work/old/$f"; done
}
# expect_files new|old: the installed program and loader are the setup's, or the older ones.
expect_files() {
  local f
  for f in $held; do cmp -s "$dir/$f" "$work/$1/$f" || fail "$f is not the $1 one"; done
}
# The wizard: Next and Install are button 1, each pressed once the page that shows the text is up.
next() { probe "Orvalent Setup" 120 click 1 "$1" >/dev/null || fail "no wizard page showing '$1'"; }
# Starts the installer with its wizard and walks it to the question about the running Orvalent.
wizard_to_question() {
  wine "$setup" >/dev/null 2>&1 &
  setup_pid=$!
  next "Welcome to Orvalent Setup"
  next "Choose Install Location"
  question="$(probe "Orvalent Setup" 120)" || fail "the installer did not ask about the running Orvalent"
  [[ "$question" == *"Orvalent is running"* ]] || fail "the installer asks: $question"
}
wait_setup() {
  local rc=0
  finish "$setup_pid" "$limit" || rc=$?
  setup_pid=""
  [ "$rc" != 124 ] || fail "the installer did not end"
  return "$rc"
}

silent_install
pass "silent install"

for f in orvalent-desktop.exe WebView2Loader.dll uninstall.exe README.txt; do
  [ -f "$dir/$f" ] || fail "$f is not in $win_dir"
done
pass "program, loader, README and uninstaller in $win_dir"
[ -f "$link" ] || fail "no Start-menu entry at $link"
pass "Start-menu entry"
mkdir -p "$work/new"
for f in $held; do cp "$dir/$f" "$work/new/$f"; done

rows="$(scheme_rows)" || fail "reg query $scheme_key failed"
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

# Over a running Orvalent, silently: closed without a question, its files replaced.
age
start_orvalent
silent_install
expect_files new
expect_ended
pass "a silent install over a running Orvalent closed it and replaced its files"

# With the wizard, the person is asked first: Cancel ends setup and changes nothing.
age
start_orvalent
wizard_to_question
probe "Orvalent Setup" 30 press 2 >/dev/null || fail "could not answer the question with Cancel"
rc=0
wait_setup || rc=$?
[ "$rc" != 0 ] || fail "the installer ended with 0 after Cancel"
expect_files old
kill -0 "$running_pid" 2>/dev/null || fail "Cancel closed the running Orvalent"
probe Orvalent 10 >/dev/null || fail "Cancel closed the running Orvalent's message box"
pass "Cancel at the question ended setup with $rc and the running Orvalent and its files as they were"

# OK closes it and goes on; the finish page's "Run Orvalent" starts the new program.
wizard_to_question
probe "Orvalent Setup" 30 press >/dev/null || fail "could not answer the question with OK"
next "Completing Orvalent Setup"
wait_setup || fail "the installer ended with $? after OK"
expect_files new
expect_ended
pass "OK at the question closed the running Orvalent and replaced its files"
probe Orvalent 120 press >/dev/null || fail "the finish page did not start the new program"
# It ends on the answer; with it every process of the prefix.
timeout "$limit" wineserver -w || fail "the program started by the finish page did not end"
pass "the finish page started the new program"

# An Orvalent that does not end: its process stopped, it answers nothing (the
# installer's WM_CLOSE times out) and keeps its files.
age
start_orvalent
kill -STOP "$running_pid"
start=$SECONDS
rc=0
timeout "$limit" wine "$setup" /S || rc=$?
[ "$rc" != 0 ] || fail "the installer ended with 0 while Orvalent did not end"
expect_files old
pass "an install while Orvalent does not end gave up after $((SECONDS - start)) s with $rc and changed nothing"
kill -CONT "$running_pid"
probe Orvalent 30 press >/dev/null || fail "could not answer the running Orvalent's message box"
expect_ended

# Uninstalled while it runs: closed, then every piece removed.
silent_install
start_orvalent
silent_uninstall
expect_ended
pass "silent uninstall while Orvalent runs"
left="$(cd "$dir" && find . -mindepth 1)"
[ -z "$left" ] || fail "left in $win_dir:"$'\n'"$left"
rmdir "$dir"
pass "files removed"
[ ! -e "$link" ] || fail "the Start-menu entry is still at $link"
pass "Start-menu entry removed"
for key in "$scheme_key" "$uninstall_key"; do
  if timeout "$limit" wine reg query "$key" >/dev/null 2>&1; then fail "$key is still there"; fi
  pass "$key removed"
done

# A link scheme that another copy of the program has taken since is that copy's.
silent_install
other='"C:\Other\orvalent-desktop.exe" "%1"'
timeout "$limit" wine reg add "$scheme_key\\shell\\open\\command" /ve /d "$other" /f >/dev/null ||
  fail "could not point the link scheme at another copy"
silent_uninstall
rows="$(scheme_rows)" || fail "the link scheme of another copy was removed"
expect_row "$root\\shell\\open\\command|(Default)|REG_SZ|$other"
if timeout "$limit" wine reg query "$uninstall_key" >/dev/null 2>&1; then fail "$uninstall_key is still there"; fi
[ -z "$(ls -A "$dir")" ] || fail "left in $win_dir: $(ls -A "$dir")"
rmdir "$dir"
pass "an uninstall leaves the link scheme of another copy"
