# What a user installs: `cmake --install` puts the program and its manual
# page in place, CPack wraps the same tree into a Debian package (Linux
# build) or a .zip (Windows build), and inset.exe carries a version resource.
# The version of all of them is the project's own, PROJECT_VERSION.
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
if(NOT WIN32 AND INSET_GZIP)
  # Installed compressed, as Debian wants its manual pages; -n keeps the
  # name and time out of the header, so that the same page gives the same
  # bytes.
  add_custom_command(
    OUTPUT ${INSET_MANUAL}.gz
    COMMAND ${INSET_GZIP} -9 -n -k -f ${INSET_MANUAL}
    DEPENDS ${INSET_MANUAL}
    COMMENT "Compressing the manual page"
    VERBATIM)
  add_custom_target(inset_manual ALL DEPENDS ${INSET_MANUAL}.gz)
  set(INSET_MANUAL ${INSET_MANUAL}.gz)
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
  install(FILES ${INSET_MANUAL} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES README.md CHANGELOG.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
  # Debian looks for the licence under this name.
  install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME copyright)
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
else()
  set(CPACK_GENERATOR DEB)
endif()

# The architecture is dpkg's own name for the build machine, CPack's default.
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION text)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${INSET_PACKAGE_MAINTAINER})
# The program is linked statically and so depends on nothing; a sanitizer
# build is not, and has its libraries looked up.
if(INSET_SANITIZE)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()

set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_IGNORE_FILES "/[.]git/" "/build/" "/build-[^/]*/" "/bench/out/")

include(CPack)
