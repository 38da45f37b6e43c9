# Cross build for 64-bit Windows with Debian's mingw-w64 (g++-mingw-w64-x86-64).
# Executables are linked statically, so that they need no DLL beside the
# system's own, and run under Wine when the build runs them (tests).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(INSET_MINGW_PREFIX x86_64-w64-mingw32)
# The posix thread model gives std::thread and friends; its winpthread is
# linked statically like the rest.
find_program(CMAKE_CXX_COMPILER NAMES ${INSET_MINGW_PREFIX}-g++-posix
             ${INSET_MINGW_PREFIX}-g++ REQUIRED)
find_program(CMAKE_C_COMPILER NAMES ${INSET_MINGW_PREFIX}-gcc-posix
             ${INSET_MINGW_PREFIX}-gcc)
find_program(CMAKE_RC_COMPILER NAMES ${INSET_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${INSET_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Wine runs what the build or the tests start: its 64-bit loader directly
# (Debian's `wine` script looks for a 32-bit Wine first), with its own
# messages off and a prefix of the build's own, which the build makes once
# before any test runs.
find_program(INSET_WINE64 NAMES wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
find_program(INSET_WINE64 NAMES wine64 wine)
find_program(INSET_WINESERVER NAMES wineserver PATHS /usr/lib/wine NO_DEFAULT_PATH)
find_program(INSET_WINESERVER NAMES wineserver64 wineserver)
if(INSET_WINE64 AND INSET_WINESERVER)
  set(INSET_WINE_ENVIRONMENT WINEDEBUG=-all
      "WINEPREFIX=${CMAKE_BINARY_DIR}/wine-prefix"
      # No offer to install Mono or Gecko, which a console tool never needs.
      WINEDLLOVERRIDES=mscoree,mshtml=
      # Wine takes its code pages from the locale: English, ANSI 1252 and
      # OEM 437, and file names in UTF-8, whatever the caller's locale.
      LC_ALL=C.UTF-8)
  # Through wine-run.sh, which says how a program that fails ended: with
  # Wine's messages off, one that Wine failed to start fails without a word.
  set(CMAKE_CROSSCOMPILING_EMULATOR env ${INSET_WINE_ENVIRONMENT}
      sh ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh ${INSET_WINE64})
endif()
