# shellcheck shell=bash
# Sourced by scripts/test, scripts/asan and scripts/package: what the last
# ctest run in a build directory gave, from ctest's own log of it
# (Testing/Temporary/LastTest.log).
#
#   ctest_skipped DIR   one line per skipped test: its name, a tab, and the
#                       reason its GTEST_SKIP gave ("no reason given" when
#                       it gave none)
#
# ctest counts a test as skipped when its output matches the test's
# SKIP_REGULAR_EXPRESSION, which gtest_discover_tests sets to GoogleTest's
# "[  SKIPPED ]"; GoogleTest prints the reason just above that line, after
# a line "FILE:LINE: Skipped".

ctest_skipped() {
  local log=$1/Testing/Temporary/LastTest.log
  [ -f "$log" ] || return 0
  awk '
    function trim(text) {
      gsub(/\r/, "", text)
      gsub(/^[ \t]+|[ \t]+$/, "", text)
      return text
    }
    /^[0-9]+\/[0-9]+ Test: / {
      name = $0
      sub(/^[0-9]+\/[0-9]+ Test: /, "", name)
      # Without the value of a table case, which ctest shows after the name.
      sub(/  # GetParam\(\) = .*$/, "", name)
      output = 0
      next
    }
    /^Output:$/ { output = 1; reading = 0; skipped = 0; reason = ""; next }
    !output { next }
    /<end of output>$/ {
      output = 0
      if (skipped) print name "\t" (reason == "" ? "no reason given" : reason)
      next
    }
    # The reason ends at the result line, or at the trace of the scopes the
    # skip was in.
    /^\[  SKIPPED \] / || /^Google Test trace:$/ { reading = 0; next }
    reading {
      line = trim($0)
      if (line != "") reason = reason (reason == "" ? "" : " ") line
      next
    }
    /: Skipped$/ { reading = 1; skipped = 1 }
  ' "$log"
}
