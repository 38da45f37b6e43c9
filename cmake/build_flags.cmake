# How the executables are linked and which flags harden and fix them; the
# developers' build keeps its one static executable and the compiler's own
# defaults, and the package builds (presets deb, portable, windows-zip) ask
# for the rest:
#   INSET_LINKAGE       static: one static executable at a fixed address;
#                       dynamic: a PIE against the system's C library, as
#                       Debian links its programs; static-pie: one static
#                       executable that needs no library, yet is loaded at a
#                       random address.
#   INSET_HARDENING     the flags Debian builds its packages with, from
#                       dpkg-buildflags itself, so that they follow the
#                       distribution as it changes them.
#   INSET_REPRODUCIBLE  no build path and no build time in what is built, so
#                       that the same sources give the same bytes anywhere.
set(INSET_LINKAGE static CACHE STRING "How inset is linked: static, dynamic or static-pie")
set_property(CACHE INSET_LINKAGE PROPERTY STRINGS static dynamic static-pie)
if(NOT INSET_LINKAGE MATCHES "^(static|dynamic|static-pie)$")
  message(FATAL_ERROR "INSET_LINKAGE is \"${INSET_LINKAGE}\"; it is static, dynamic or static-pie")
endif()
option(INSET_HARDENING "Compile and link with Debian's hardening flags (dpkg-buildflags)" OFF)
option(INSET_REPRODUCIBLE "Keep build paths and times out of what is built" OFF)

if(WIN32)
  if(NOT INSET_LINKAGE STREQUAL "static" OR INSET_HARDENING)
    message(FATAL_ERROR "The Windows build is linked statically (the toolchain file), "
      "without Debian's flags: leave INSET_LINKAGE and INSET_HARDENING as they are")
  endif()
endif()

# Code for a position-independent executable; the link flag comes with the
# linkage (inset_link_as_chosen below). CMake's own PIE switch is not used:
# it would compile the library with -fPIC and put its -pie after
# -static-pie, which undoes it.
if(INSET_LINKAGE STREQUAL "dynamic" OR INSET_LINKAGE STREQUAL "static-pie")
  add_compile_options(-fPIE)
endif()

if(INSET_HARDENING)
  find_program(INSET_DPKG_BUILDFLAGS dpkg-buildflags)
  if(NOT INSET_DPKG_BUILDFLAGS)
    message(FATAL_ERROR "INSET_HARDENING needs dpkg-buildflags (Debian's package dpkg-dev)")
  endif()
  # hardening=+all turns on what Debian leaves to each package (bindnow),
  # before any choice the caller made in DEB_BUILD_MAINT_OPTIONS. From the
  # source directory, its -ffile-prefix-map names that directory. A cross
  # build asks for the flags of its own architecture (the toolchain file's
  # INSET_DEB_HOST_ARCH).
  set(inset_options "hardening=+all $ENV{DEB_BUILD_MAINT_OPTIONS}")
  set(inset_host_arch)
  if(INSET_DEB_HOST_ARCH)
    set(inset_host_arch "DEB_HOST_ARCH=${INSET_DEB_HOST_ARCH}")
  endif()
  foreach(kind CPPFLAGS CXXFLAGS LDFLAGS)
    execute_process(
      COMMAND ${CMAKE_COMMAND} -E env "DEB_BUILD_MAINT_OPTIONS=${inset_options}"
              ${inset_host_arch} ${INSET_DPKG_BUILDFLAGS} --get ${kind}
      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
      OUTPUT_VARIABLE inset_flags OUTPUT_STRIP_TRAILING_WHITESPACE
      COMMAND_ERROR_IS_FATAL ANY)
    separate_arguments(INSET_DEB_${kind} UNIX_COMMAND "${inset_flags}")
  endforeach()
  # Debian 12's dpkg-buildflags leaves out two defences that its compiler
  # has and that later dpkg-buildflags give (stackclash, branch: control-flow
  # protection on x86-64, branch protection on ARM64, each known to its own
  # compiler only); taken here until the system's own give them.
  include(CheckCXXCompilerFlag)
  foreach(flag -fstack-clash-protection -fcf-protection -mbranch-protection=standard)
    string(MAKE_C_IDENTIFIER "INSET_HAS${flag}" has_flag)
    check_cxx_compiler_flag(${flag} ${has_flag})
    if(${has_flag} AND NOT flag IN_LIST INSET_DEB_CXXFLAGS)
      list(APPEND INSET_DEB_CXXFLAGS ${flag})
    endif()
  endforeach()
  message(STATUS "dpkg-buildflags: ${INSET_DEB_CPPFLAGS};${INSET_DEB_CXXFLAGS} / ${INSET_DEB_LDFLAGS}")
  add_compile_options(${INSET_DEB_CPPFLAGS} ${INSET_DEB_CXXFLAGS})
  add_link_options(${INSET_DEB_LDFLAGS})
endif()

if(INSET_REPRODUCIBLE)
  # The build directory's map comes last and so wins for the files in it,
  # wherever either directory lies.
  add_compile_options(-ffile-prefix-map=${PROJECT_SOURCE_DIR}=.
                      -ffile-prefix-map=${PROJECT_BINARY_DIR}=build
                      -Wdate-time)
  if(WIN32)
    # Otherwise the linker writes the time of the link into the PE header.
    add_link_options(LINKER:--no-insert-timestamp)
  endif()
endif()

# Links TARGET as INSET_LINKAGE says (a sanitizer build: as its runtime
# needs, dynamically).
function(inset_link_as_chosen target)
  if(INSET_SANITIZE)
    return()
  endif()
  if(INSET_LINKAGE STREQUAL "static")
    target_link_options(${target} PRIVATE -static)
  elseif(INSET_LINKAGE STREQUAL "static-pie")
    target_link_options(${target} PRIVATE -static-pie)
  else()
    # The C++ runtime is built in, the C library is not: loading
    # libstdc++.so and binding its symbols at every start made a run on a
    # 4 KiB file take 1.4 to 1.5 times as long as cat's (0.8 times with the
    # runtime built in), and the package then needs the C library alone.
    target_link_options(${target} PRIVATE -pie -static-libstdc++ -static-libgcc)
  endif()
endfunction()
