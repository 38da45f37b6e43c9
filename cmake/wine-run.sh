#!/bin/sh
# Runs a Windows program under Wine for the Windows build (its
# CMAKE_CROSSCOMPILING_EMULATOR: the tests, their listing) and, when the
# program fails, says so on standard error with its exit status and how
# long it ran. Wine's own messages are off (WINEDEBUG=-all) and ctest shows
# no exit status: a program that Wine did not start, or that Wine ended
# before it printed a line, would otherwise fail without a word.
# Usage: wine-run.sh WINE PROGRAM [ARGUMENT...]
start=$(date +%s%N)
"$@"
status=$?
[ "$status" -eq 0 ] && exit 0
elapsed=$((($(date +%s%N) - start) / 1000000))
if [ "$status" -gt 128 ]; then
  how="was ended by signal $((status - 128))"
else
  # Wine hands on the low 8 bits of the Windows exit code.
  how="ended with exit status $status"
fi
printf 'wine-run: %s %s after %d ms under Wine.\n' "${2##*/}" "$how" "$elapsed" >&2
if [ "$elapsed" -lt 200 ]; then
  printf '%s\n' 'wine-run: with no line from the program above, Wine most likely failed to start it (seen now and then, in about 0.01 s; scripts/test runs it again).' >&2
fi
if [ "$status" -gt 128 ]; then
  # The same end as the program's, so that ctest tells it the same way.
  signal=$((status - 128))
  trap - "$signal"
  kill "-$signal" $$
fi
exit "$status"
