# Run by cpack once it has staged the files of a package, before it packs
# them (CPACK_PRE_BUILD_SCRIPTS): every staged file and folder gets the time
# SOURCE_DATE_EPOCH (cmake/cpack_project.cmake.in), whatever time the checkout
# or the build gave it, since not every package format clamps the times.
if(NOT "$ENV{SOURCE_DATE_EPOCH}" MATCHES "^[0-9]+$")
  message(FATAL_ERROR "SOURCE_DATE_EPOCH is \"$ENV{SOURCE_DATE_EPOCH}\", not a count of seconds")
endif()
file(GLOB_RECURSE inset_staged LIST_DIRECTORIES true "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
execute_process(COMMAND touch -h -d "@$ENV{SOURCE_DATE_EPOCH}" --
                "${CPACK_TEMPORARY_INSTALL_DIRECTORY}" ${inset_staged}
                COMMAND_ERROR_IS_FATAL ANY)
