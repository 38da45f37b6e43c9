# shellcheck shell=bash
# Sourced by scripts/test and scripts/asan: their builds compile through
# ccache, which keeps each object file under a hash of everything that made
# it (the compiler, its arguments, the preprocessed source) and hands it out
# again for the same inputs. CI builds the same sources in a fresh clone
# each time; most of its compiles are then taken from the cache.
# The package builds never use it: their second build must really compile,
# to show that the same sources give the same bytes.
#
#   need_compiler_cache      asks for ccache (need, install_needed)
#   use_compiler_cache       sets compiler_cache to the cmake arguments
#                            that put a build's compiles through it, or
#                            keep them from it (INSET_COMPILER_CACHE=off)
#
# The checkout's own folder is left out of the hash (CCACHE_BASEDIR), so
# that clones in different folders share their objects; with debugging
# information (the sanitizers' build) the folder is written into the object
# and then counts, unless the build maps it away (-ffile-prefix-map, as the
# sanitizers' build does).

need_compiler_cache() {
  [ "${INSET_COMPILER_CACHE:-}" = off ] || need ccache ccache
}

# shellcheck disable=SC2034  # compiler_cache is for the scripts that source this
use_compiler_cache() {
  if [ "${INSET_COMPILER_CACHE:-}" = off ]; then
    compiler_cache=(-DCMAKE_CXX_COMPILER_LAUNCHER=)
    return 0
  fi
  export CCACHE_BASEDIR=$PWD
  compiler_cache=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
}
