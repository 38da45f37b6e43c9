# Run by cpack once it has made a package (CPACK_POST_BUILD_SCRIPTS). CPack
# 3.25 writes the files of a .tar.gz or .zip in the order the file system
# lists them, owned by whoever builds, and a .zip's times in the local time
# zone: the same files could give other bytes on another machine, for
# another user or in another zone. So each such archive is made again from
# the same staged files: sorted by name, owned by root, every time
# SOURCE_DATE_EPOCH in UTC.
if(NOT CPACK_GENERATOR MATCHES "^(TGZ|ZIP)$")
  return()
endif()
if(NOT "$ENV{SOURCE_DATE_EPOCH}" MATCHES "^[0-9]+$")
  message(FATAL_ERROR "SOURCE_DATE_EPOCH is \"$ENV{SOURCE_DATE_EPOCH}\", not a count of seconds")
endif()
foreach(inset_package IN LISTS CPACK_PACKAGE_FILES)
  file(REMOVE "${inset_package}")
  if(CPACK_GENERATOR STREQUAL "TGZ")
    execute_process(
      COMMAND tar --create --format=gnu --sort=name --owner=root:0 --group=root:0
              --mtime=@$ENV{SOURCE_DATE_EPOCH} --mode=u+rwX,go+rX,go-w
              --directory=${CPACK_TOPLEVEL_DIRECTORY} --file=- ${CPACK_PACKAGE_FILE_NAME}
      COMMAND gzip -9 -n
      OUTPUT_FILE "${inset_package}"
      COMMAND_ERROR_IS_FATAL ANY)
  else()
    # Files only, as CPack writes them; no extra fields (owner, Unix times).
    file(GLOB_RECURSE inset_files LIST_DIRECTORIES false RELATIVE "${CPACK_TOPLEVEL_DIRECTORY}"
         "${CPACK_TEMPORARY_DIRECTORY}/*")
    list(SORT inset_files)
    list(JOIN inset_files "\n" inset_list)
    file(WRITE "${CPACK_TOPLEVEL_DIRECTORY}/zip-files.txt" "${inset_list}\n")
    set(ENV{TZ} UTC)
    execute_process(
      COMMAND zip -X -9 -q "${inset_package}" -@
      WORKING_DIRECTORY "${CPACK_TOPLEVEL_DIRECTORY}"
      INPUT_FILE "${CPACK_TOPLEVEL_DIRECTORY}/zip-files.txt"
      COMMAND_ERROR_IS_FATAL ANY)
  endif()
endforeach()
