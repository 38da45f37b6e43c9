# shellcheck shell=bash
# Shared by bench/run and bench/big (sourced, not run): paths, messages, sizes,
# installing the tools, building inset and the helpers, and making the inputs.

BENCH_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
REPO_DIR=$(dirname "$BENCH_DIR")
OUT_DIR=$BENCH_DIR/out
BUILD_DIR=$REPO_DIR/build-release
INSET=$BUILD_DIR/inset
MAKE_TEXT=$OUT_DIR/make_text
MAKE_SHAPE=$OUT_DIR/make_shape
# shellcheck disable=SC2034  # used by bench/run, which sources this file
WARM_MEMORY=$OUT_DIR/warm_memory
# The text is bytes; the C locale also makes sed, gawk and perl their fastest.
export LC_ALL=C

die() { printf 'bench: error: %s\n' "$*" >&2; exit 1; }
say() { printf 'bench: %s\n' "$*" >&2; }

# Prints the comment block at the top of the script SCRIPT, without the #.
usage_of() { sed -n '2,/^[^#]/{/^[^#]/d;s/^# \{0,1\}//;p}' "$1"; }

# Bytes in a size such as 4K, 256M or 2.5G (powers of 1024), as make_text
# reads it.
size_bytes() {
  [[ $1 =~ ^[0-9]+(\.[0-9]+)?[KMG]?$ ]] || die "bad size '$1' (use e.g. 4K, 256M, 1G, 2.5G)"
  awk -v s="$1" 'BEGIN {
    u = 1; c = substr(s, length(s))
    if (c == "K") u = 1024; else if (c == "M") u = 1024^2; else if (c == "G") u = 1024^3
    if (u > 1) s = substr(s, 1, length(s) - 1)
    printf "%d\n", int(s * u) }'
}

# shellcheck source=scripts/lib/install.sh
source "$REPO_DIR/scripts/lib/install.sh"

# Installs, with apt-get, the Debian packages of the commands that are missing.
# Arguments: COMMAND:PACKAGE ...
ensure_tools() {
  local item
  for item in "$@"; do
    need "${item%%:*}" "${item#*:}"
  done
  # Another sed would read the scripts differently.
  if [[ " $* " == *" sed:sed "* ]] && ! sed --version 2>/dev/null | grep -q 'GNU sed'; then
    inset_needed+=(sed)
  fi
  install_needed >&2 || die "installing the tools failed"
}

# shellcheck disable=SC2034  # used by the scripts that source this file
BUILD_TOOLS=(cmake:cmake ninja:ninja-build g++:g++)

# Runs a command with its output in LOG; shows the end of LOG if it fails.
logged() {
  local log=$1; shift
  "$@" > "$log" 2>&1 && return 0
  tail -n 40 "$log" >&2
  return 1
}

# Builds the release inset and the helpers in bench/ (each of those only when
# its source is newer than its binary).
build() {
  mkdir -p "$OUT_DIR"
  say "building the release inset in $BUILD_DIR"
  logged "$OUT_DIR/build.log" cmake -S "$REPO_DIR" -B "$BUILD_DIR" -G Ninja \
    -DCMAKE_BUILD_TYPE=Release -DINSET_TESTS=OFF -DINSET_WERROR=ON || die "cmake configure failed"
  logged "$OUT_DIR/build.log" cmake --build "$BUILD_DIR" --target inset -j 2 \
    || die "building inset failed"
  [[ -x $INSET ]] || die "no inset binary at $INSET"
  local helper
  for helper in make_text make_shape warm_memory; do
    if [[ ! -x $OUT_DIR/$helper || $BENCH_DIR/$helper.cpp -nt $OUT_DIR/$helper ]]; then
      say "building $helper"
      logged "$OUT_DIR/build.log" g++ -O2 -std=c++20 -Wall -Wextra -Wpedantic -Werror \
        -o "$OUT_DIR/$helper" "$BENCH_DIR/$helper.cpp" || die "building $helper failed"
    fi
  done
}

# Prints the path of the input of SIZE, bench/out/text-SIZE.txt, making it
# unless a file of the right size newer than make_text is there already.
input_file() {
  local size=$1 file=$OUT_DIR/text-$1.txt bytes
  bytes=$(size_bytes "$size")
  if [[ -f $file && $(stat -c %s "$file") == "$bytes" && $file -nt $MAKE_TEXT ]]; then
    printf '%s\n' "$file"
    return 0
  fi
  say "making $file ($bytes bytes)"
  "$MAKE_TEXT" "$size" "$file.part" || die "make_text $size failed"
  mv "$file.part" "$file"
  printf '%s\n' "$file"
}

# Prints the path of the input of one shape, bench/out/shape-NAME.txt, making
# it with make_shape ARGS... unless a file of BYTES bytes newer than
# make_shape is there already. NAME says the size too, so that the inputs of
# a quick look and of a full run are kept side by side.
# Arguments: NAME BYTES ARGS...
shape_file() {
  local bytes=$2 file=$OUT_DIR/shape-$1.txt; shift 2
  if [[ -f $file && $(stat -c %s "$file") == "$bytes" && $file -nt $MAKE_SHAPE ]]; then
    printf '%s\n' "$file"
    return 0
  fi
  say "making $file ($bytes bytes)"
  "$MAKE_SHAPE" "$@" "$file.part" || die "make_shape $* failed"
  [[ $(stat -c %s "$file.part") == "$bytes" ]] || die "make_shape $* made a file of the wrong size"
  mv "$file.part" "$file"
  printf '%s\n' "$file"
}
