# shellcheck shell=bash
# Sourced by the scripts in scripts/ and by bench/lib.sh: installs, from
# Debian's packages, what a script needs and this machine lacks.
#
#   need COMMAND PACKAGE...   the packages, unless COMMAND is on PATH
#   need_file PATH PACKAGE... the packages, unless PATH exists
#   install_needed            installs every package asked for so far, if any
#
# apt-get runs as root: directly for root, through sudo for anyone else. It
# asks nothing (DEBIAN_FRONTEND=noninteractive), installs no recommended
# packages, and waits for another install that holds dpkg's lock (a shared
# machine) rather than failing at once.

inset_needed=()

need() {
  command -v "$1" >/dev/null 2>&1 || inset_needed+=("${@:2}")
}

need_file() {
  [ -e "$1" ] || inset_needed+=("${@:2}")
}

install_needed() {
  ((${#inset_needed[@]})) || return 0
  local packages as_root=()
  mapfile -t packages < <(printf '%s\n' "${inset_needed[@]}" | sort -u)
  inset_needed=()
  if ! command -v apt-get >/dev/null 2>&1; then
    echo "install: no apt-get here: install ${packages[*]} by hand" >&2
    return 1
  fi
  if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo >/dev/null 2>&1; then
      echo "install: not root and no sudo: install ${packages[*]} by hand" >&2
      return 1
    fi
    as_root=(sudo)
  fi
  echo "install: ${packages[*]}" >&2
  local apt=("${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -q -o DPkg::Lock::Timeout=600)
  "${apt[@]}" update || return
  "${apt[@]}" install -y --no-install-recommends "${packages[@]}" || return
}
