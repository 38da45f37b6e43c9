# What a user installs: `cmake --install` puts the program and its manual
# page in place, and CPack wraps the same tree into a package: a Debian
# package from a dynamically linked Linux build, a .tar.gz and an .rpm from a
# static one, a .zip from the Windows build; inset.exe carries a version
# resource. The version of all of them is the project's own, PROJECT_VERSION.
include(GNUInstallDirs)

set(INSET_VENDOR "the inset developers")
set(INSET_COPYRIGHT "Copyright (c) 2026 ${INSET_VENDOR}")
# Debian's short description: a phrase in lower case, no full stop.
set(INSET_SUMMARY "text filter that puts one space in front of every line")
# What Windows shows as the file's description.
set(INSET_FILE_DESCRIPTION "inset: puts one space in front of every line of a text file")
set(INSET_PACKAGE_MAINTAINER "The inset developers <inset@example.org>"
    CACHE STRING "Maintainer field of the Debian package")

# --- the version resource: what Windows shows in the file's properties ---

if(WIN32)
  enable_language(RC)
  configure_file(src/app/inset.rc.in ${PROJECT_BINARY_DIR}/inset.rc @ONLY)
  target_sources(inset PRIVATE ${PROJECT_BINARY_DIR}/inset.rc)
endif()

# --- the manual page, its version checked ---

# The page names its version itself, so that it reads right in the sources.
file(STRINGS man/inset.1 inset_page_os REGEX "^\\.Os ")
if(NOT inset_page_os STREQUAL ".Os inset ${PROJECT_VERSION}")
  message(FATAL_ERROR
    "man/inset.1 says \"${inset_page_os}\"; the project's version is ${PROJECT_VERSION}")
endif()
configure_file(man/inset.1 ${PROJECT_BINARY_DIR}/man/inset.1 COPYONLY)
set(INSET_MANUAL ${PROJECT_BINARY_DIR}/man/inset.1)
find_program(INSET_GZIP gzip)
# Builds FILE.gz beside FILE, in target TARGET, as Debian wants its manual
# pages and changelogs; -n keeps the name and time out of the header, so
# that the same file gives the same bytes.
function(inset_gzip target file what)
  add_custom_command(
    OUTPUT ${file}.gz
    COMMAND ${INSET_GZIP} -9 -n -k -f ${file}
    DEPENDS ${file}
    COMMENT "Compressing ${what}"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${file}.gz)
endfunction()
if(NOT WIN32 AND INSET_GZIP)
  inset_gzip(inset_manual ${INSET_MANUAL} "the manual page")
  set(INSET_MANUAL ${INSET_MANUAL}.gz)
endif()

# --- the Debian changelog and copyright file ---

# A Debian package is linked as Debian links its programs (INSET_LINKAGE
# dynamic; a sanitizer build is linked so too); a static build makes the
# portable packages.
if(NOT WIN32 AND (INSET_LINKAGE STREQUAL "dynamic" OR INSET_SANITIZE))
  set(INSET_DEBIAN_PACKAGE ON)
else()
  set(INSET_DEBIAN_PACKAGE OFF)
endif()

if(NOT WIN32)
  # The package is native (no Debian revision), so its changelog is Debian's
  # own, whose newest entry must be this version.
  file(STRINGS packaging/debian/changelog inset_debian_top LIMIT_COUNT 1)
  if(NOT inset_debian_top MATCHES "^inset \\(${PROJECT_VERSION}\\) ")
    message(FATAL_ERROR "packaging/debian/changelog begins \"${inset_debian_top}\"; "
      "the project's version is ${PROJECT_VERSION}")
  endif()
endif()

if(INSET_DEBIAN_PACKAGE)
  if(NOT INSET_GZIP)
    message(FATAL_ERROR "A Debian package needs gzip for its changelog")
  endif()
  set(INSET_DEBIAN_CHANGELOG ${PROJECT_BINARY_DIR}/debian/changelog)
  configure_file(packaging/debian/changelog ${INSET_DEBIAN_CHANGELOG} COPYONLY)
  inset_gzip(inset_debian_changelog ${INSET_DEBIAN_CHANGELOG} "the Debian changelog")

  # The machine-readable copyright file carries the licence's own words, and
  # its holders, from LICENSE; Debian names the MIT licence Expat.
  file(READ LICENSE inset_licence)
  if(NOT inset_licence MATCHES "\nCopyright \\(c\\) ([^\n]+)\n")
    message(FATAL_ERROR "LICENSE has no line \"Copyright (c) YEAR HOLDERS\"")
  endif()
  set(INSET_COPYRIGHT_HOLDERS "${CMAKE_MATCH_1}")
  string(FIND "${inset_licence}" "Permission is hereby granted" inset_at)
  if(inset_at LESS 0)
    message(FATAL_ERROR "LICENSE is not the MIT licence this package declares")
  endif()
  string(SUBSTRING "${inset_licence}" ${inset_at} -1 inset_licence)
  string(STRIP "${inset_licence}" inset_licence)
  # Continuation lines: a space in front, a blank line written as " .".
  string(REGEX REPLACE "\n[ \t]*\n" "\n.\n" inset_licence "${inset_licence}")
  string(REPLACE "\n" "\n " INSET_LICENSE_TEXT " ${inset_licence}")
  configure_file(packaging/debian/copyright.in ${PROJECT_BINARY_DIR}/debian/copyright @ONLY)
endif()

# --- what is installed ---

if(WIN32)
  # A .zip is unpacked into one folder that goes on PATH: the program and
  # its documents side by side, the licence under a name Notepad opens.
  install(TARGETS inset RUNTIME DESTINATION .)
  install(FILES README.md CHANGELOG.md DESTINATION .)
  install(FILES LICENSE DESTINATION . RENAME LICENSE.txt)
else()
  install(TARGETS inset RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  # Stripped as Debian strips a program (dh_strip): no symbols, and no
  # .comment or .note section, which only name the tools that built it.
  install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
      execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment
        --remove-section=.note
        \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/inset\"
        COMMAND_ERROR_IS_FATAL ANY)
    endif()")
  install(FILES ${INSET_MANUAL} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES README.md CHANGELOG.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
  if(INSET_DEBIAN_PACKAGE)
    # Where Debian looks for them, under these names.
    install(FILES ${INSET_DEBIAN_CHANGELOG}.gz ${PROJECT_BINARY_DIR}/debian/copyright
            DESTINATION ${CMAKE_INSTALL_DOCDIR})
  else()
    install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})
  endif()
endif()

# --- the packages ---

set(CPACK_PACKAGE_NAME inset)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR ${INSET_VENDOR})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY ${INSET_SUMMARY})
set(CPACK_PACKAGE_DESCRIPTION
"inset IN OUT reads the file IN whole, puts one space in front of every
line and writes the lines to OUT, each ended by CR LF. Input lines may end
with CR LF, CR or LF; a 0x00 byte ends the text; every other byte passes
unchanged. IN and OUT may name the same file.

It has no options and prints nothing on success. On failure it writes a
three-line report to standard error (the error class, where it was raised,
the message) and exits with status 1.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE
    GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

if(WIN32)
  set(CPACK_GENERATOR ZIP)
elseif(INSET_DEBIAN_PACKAGE)
  set(CPACK_GENERATOR DEB)
else()
  # Unpacked anywhere, or under a prefix such as /usr/local with
  # --strip-components=1: bin/, share/man/, share/doc/inset/.
  set(CPACK_GENERATOR TGZ)
  string(TOLOWER "${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR}" inset_system)
  set(CPACK_PACKAGE_FILE_NAME ${CPACK_PACKAGE_NAME}-${PROJECT_VERSION}-${inset_system})
  # The .rpm is made for the machine that builds it, never in a cross build.
  find_program(INSET_RPMBUILD rpmbuild)
  if(INSET_RPMBUILD AND NOT CMAKE_CROSSCOMPILING)
    list(APPEND CPACK_GENERATOR RPM)
  endif()
endif()

# The architecture is dpkg's own name for the build machine, CPack's default;
# a cross build names its own (the toolchain file's INSET_DEB_HOST_ARCH).
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
if(INSET_DEB_HOST_ARCH)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${INSET_DEB_HOST_ARCH})
endif()
set(CPACK_DEBIAN_PACKAGE_SECTION text)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${INSET_PACKAGE_MAINTAINER})
# The libraries it is linked against, and the least versions of them that
# have every symbol it uses, as dpkg-shlibdeps tells them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(INSET_CROSS_LIBRARY_DIR "")
if(INSET_DEBIAN_PACKAGE AND CMAKE_CROSSCOMPILING)
  # A cross build finds the target's C library in the cross compiler's tree,
  # whose package names it with its architecture (libc6:arm64); on the
  # target the package is plain libc6. So dpkg-shlibdeps is asked as cpack
  # starts (cmake/cpack_project.cmake.in), and the qualifier dropped.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
  set(INSET_CROSS_LIBRARY_DIR ${CMAKE_FIND_ROOT_PATH}/lib)
endif()

set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
set(CPACK_RPM_PACKAGE_RELEASE 1)
set(CPACK_RPM_PACKAGE_LICENSE MIT)
set(CPACK_RPM_PACKAGE_GROUP "Applications/Text")
# RPM's summaries begin with a capital letter, Debian's do not.
string(SUBSTRING "${INSET_SUMMARY}" 0 1 inset_initial)
string(SUBSTRING "${INSET_SUMMARY}" 1 -1 inset_rest)
string(TOUPPER "${inset_initial}" inset_initial)
set(CPACK_RPM_PACKAGE_SUMMARY "${inset_initial}${inset_rest}")
set(CPACK_RPM_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_RPM_USER_FILELIST "%license /usr/${CMAKE_INSTALL_DOCDIR}/LICENSE")
# The system owns the manual's directories; the package, only what it adds.
set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION
    /usr/share/man /usr/share/man/man1)
# The same sources give the same .rpm: its build time is SOURCE_DATE_EPOCH
# and its build host a fixed name, and it has no links from build IDs, which
# the program's own .note.gnu.build-id already carries. rpmbuild leaves the
# staged files as they are (no __os_install_post): the program is stripped
# already, the same bytes as in the .tar.gz.
set(CPACK_RPM_SPEC_MORE_DEFINE "%define packager ${INSET_PACKAGE_MAINTAINER}
%define _buildhost reproducible
%define use_source_date_epoch_as_buildtime 1
%define clamp_mtime_to_source_date_epoch 1
%define _build_id_links none
%define __os_install_post %{nil}")

# Every file in every package has the time of the sources' last change
# (SOURCE_DATE_EPOCH; when unset, the last commit's time), so that the same
# sources give the same bytes.
find_package(Git QUIET)
set(INSET_DEBIAN_CHANGELOG_SOURCE ${PROJECT_SOURCE_DIR}/packaging/debian/changelog)
configure_file(cmake/cpack_project.cmake.in ${PROJECT_BINARY_DIR}/cpack_project.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/cpack_project.cmake)
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/cpack_source_date.cmake)
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/cpack_archives.cmake)

set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_IGNORE_FILES "/[.]git/" "/build/" "/build-[^/]*/" "/bench/out/")

include(CPack)
