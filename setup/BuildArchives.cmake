# The delivered programs as a zip with their checksums, and their debug
# symbols in a zip of their own: cmake -P BuildArchives.cmake with
#   NAME        Tandrel-<version>, the archives' base name and top folder
#   OUT_DIR     where the archives and the checksum file go
#   PROGRAMS    the stripped programs (;-list)
#   SYMBOLS     their .debug files (;-list)
#   PACKAGE     the .msi, listed in the checksum file
cmake_minimum_required(VERSION 3.20)
foreach(var NAME OUT_DIR PROGRAMS SYMBOLS PACKAGE)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "BuildArchives.cmake: ${var} is not set")
  endif()
endforeach()

# sha256sum's format: "<hash>  <name>", one line each.
function(append_sum file name list_var)
  file(SHA256 "${file}" hash)
  set(${list_var} "${${list_var}}${hash}  ${name}\n" PARENT_SCOPE)
endfunction()

# Zips the folder <stage>/<top> into <zip>, with fixed times so that the same
# programs give the same archive.
function(zip_folder stage top zip)
  file(REMOVE "${zip}")
  execute_process(COMMAND ${CMAKE_COMMAND} -E tar cf "${zip}" --format=zip "--mtime=2000-01-01 00:00:00 UTC" "${top}"
                  WORKING_DIRECTORY "${stage}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "zipping ${top} failed (${rc})")
  endif()
endfunction()

set(stage "${OUT_DIR}/archive-stage")
file(REMOVE_RECURSE "${stage}")

file(MAKE_DIRECTORY "${stage}/${NAME}")
set(sums "")
foreach(program ${PROGRAMS})
  get_filename_component(file_name "${program}" NAME)
  file(COPY "${program}" DESTINATION "${stage}/${NAME}")
  append_sum("${program}" "${file_name}" sums)
endforeach()
file(WRITE "${stage}/${NAME}/SHA256SUMS" "${sums}")
zip_folder("${stage}" "${NAME}" "${OUT_DIR}/${NAME}.zip")

set(symbols_top "${NAME}-symbols")
file(MAKE_DIRECTORY "${stage}/${symbols_top}")
foreach(symbol ${SYMBOLS})
  file(COPY "${symbol}" DESTINATION "${stage}/${symbols_top}")
endforeach()
zip_folder("${stage}" "${symbols_top}" "${OUT_DIR}/${symbols_top}.zip")
file(REMOVE_RECURSE "${stage}")

set(sums "")
foreach(file "${PACKAGE}" "${OUT_DIR}/${NAME}.zip" "${OUT_DIR}/${symbols_top}.zip")
  get_filename_component(file_name "${file}" NAME)
  append_sum("${file}" "${file_name}" sums)
endforeach()
file(WRITE "${OUT_DIR}/${NAME}.sha256" "${sums}")
