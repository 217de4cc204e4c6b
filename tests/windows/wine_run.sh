#!/usr/bin/env bash
# Runs a test program under Wine for ctest.
# The program's output goes through files, not ctest's pipes: the first Wine
# program of a prefix starts Wine's own services, which inherit its output and
# live until the prefix is idle, so ctest would wait on the pipes of whichever
# test started them long after that test ended, until its time ran out.
# A run that has not ended within its limit gets the backtraces of its
# threads, with symbol names, written to its log before it is ended.
#   wine_run.sh PROGRAM.exe [ARGS...]
# ORVALENT_WINE_STALL: seconds before a run counts as stalled (default 100,
# below ctest's limit; 50 for listing the tests, below discovery's).
set -uo pipefail

exe="$1"
limit="${ORVALENT_WINE_STALL:-100}"
for a in "$@"; do
  if [ "$a" = "--gtest_list_tests" ]; then limit="${ORVALENT_WINE_STALL:-50}"; fi
done

out="$(mktemp)"
err="$(mktemp)"
trap 'rm -f "$out" "$err"' EXIT
WINEDEBUG=-all "${ORVALENT_WINE:-wine}" "$@" >"$out" 2>"$err" &
child=$!
sleep "$limit" &
sleeper=$!
wait -n "$child" "$sleeper"
if ! kill -0 "$child" 2>/dev/null; then
  kill "$sleeper" 2>/dev/null
  wait "$child"
  rc=$?
  cat "$out"
  cat "$err" >&2
  exit "$rc"
fi
cat "$out"
cat "$err" >&2

name="$(basename "$exe")"
{
  echo "wine_run: $name ${*:2} has not ended after $limit s; the threads of each $name under Wine:"
  # ctest runs several tests of one program at once: every copy is shown.
  pids="$(echo "info process" | WINEDEBUG=-all timeout 30 winedbg 2>/dev/null |
    awk -v n="'$name'" '$NF == n { sub(/^=/, "", $1); print $1 }')"
  for p in $pids; do
    printf 'attach 0x%s\nbt all\ndetach\nquit\n' "$p" | WINEDEBUG=-all timeout 60 winedbg 2>&1
  done |
    # winedbg has no names for a mingw-w64 program's frames: the program's own symbol table gives them.
    perl -e '
      my ($exe, $name) = @ARGV[0, 1]; @ARGV = ();
      my (@addr, @sym);
      if (open(my $nm, "-|", "x86_64-w64-mingw32-nm", "-C", "--defined-only", $exe)) {
        my @s;
        while (<$nm>) { push @s, [hex($1), $2] if /^([0-9a-f]+) [tT] (.*)$/ }
        @s = sort { $a->[0] <=> $b->[0] } @s;
        @addr = map { $_->[0] } @s; @sym = map { $_->[1] } @s;
      }
      my $base = 0x140000000;
      while (my $line = <STDIN>) {
        if (@addr && $line =~ /in \Q$name\E \(\+0x([0-9a-f]+)\)/) {
          my $x = $base + hex($1); my ($lo, $hi) = (0, $#addr);
          while ($lo < $hi) { my $m = int(($lo + $hi + 1) / 2); if ($addr[$m] <= $x) { $lo = $m } else { $hi = $m - 1 } }
          if ($addr[$lo] <= $x) { chomp $line; $line .= sprintf("  %s+0x%x\n", $sym[$lo], $x - $addr[$lo]) }
        }
        print $line;
      }' "$exe" "${name%.exe}"
} >&2
kill -KILL "$child" 2>/dev/null
wait "$child" 2>/dev/null
echo "wine_run: $name ${*:2}: ended as stalled" >&2
exit 124
