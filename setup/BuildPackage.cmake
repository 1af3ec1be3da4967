# Builds the installer package: cmake -P BuildPackage.cmake with
#   WIXL, MSIBUILD   the tools (msitools)
#   SOURCE           Tandrel.wxs
#   OUTPUT           the .msi to write
#   VERSION, PRODUCT_CODE, BIN_DIR, SETUP_DLL   for the source's variables
# wixl writes the tables; msibuild then adds what wixl does not know.
cmake_minimum_required(VERSION 3.20)
foreach(var WIXL MSIBUILD SOURCE OUTPUT VERSION PRODUCT_CODE BIN_DIR SETUP_DLL)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "BuildPackage.cmake: ${var} is not set")
  endif()
endforeach()

set(work "${OUTPUT}.part")
file(REMOVE "${work}")
# wixl looks files up below its current folder only: relative paths.
get_filename_component(here "${OUTPUT}" DIRECTORY)
file(RELATIVE_PATH bin_dir "${here}" "${BIN_DIR}")
file(RELATIVE_PATH setup_dll "${here}" "${SETUP_DLL}")
execute_process(
  COMMAND ${WIXL} --arch x86 -o ${work}
          -D Version=${VERSION} -D ProductCode=${PRODUCT_CODE} -D BinDir=${bin_dir} -D SetupDll=${setup_dll}
          ${SOURCE}
  WORKING_DIRECTORY "${here}"
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "wixl failed (${rc})")
endif()

# 0x2000, hide target: the installer does not log the data of the action
# that carries the protected password (wixl 0.101 ignores HideTarget).
# 0x100 with 0x400, rollback: wixl writes Execute="rollback" as a plain
# deferred action (1 DLL | 0x400 deferred | 0x800 no impersonation | 0x40
# ignore the return = 3137, and 3393 with the bit).
# Secure are only the upgrade's own detection results, which the installing
# service must see: a deployment system installs as LocalSystem or as an
# administrator, whose properties all pass anyway, or with a transform; a
# property that a user who is no administrator gives to a managed or
# elevated installation must not reach the actions that run as LocalSystem.
# The programs are versioned files (their version resources carry the
# package's version): the installer compares versions for them, not hashes.
set(secure "TANDREL_OLDER;TANDREL_NEWER")
foreach(query
    "UPDATE `CustomAction` SET `Type` = 11265 WHERE `Action` = 'TandrelInstallService'"
    "UPDATE `CustomAction` SET `Type` = 3393 WHERE `Action` = 'TandrelStopRollback'"
    "UPDATE `CustomAction` SET `Type` = 3393 WHERE `Action` = 'TandrelRemoveRollback'"
    "UPDATE `CustomAction` SET `Type` = 3393 WHERE `Action` = 'TandrelInstallRollback'"
    "UPDATE `Property` SET `Value` = '${secure}' WHERE `Property` = 'SecureCustomProperties'"
    "UPDATE `File` SET `Version` = '${VERSION}.0'"
    # (one by one: msibuild's DELETE without WHERE takes only the first row)
    "DELETE FROM `MsiFileHash` WHERE `File_` = 'Tandrel.exe'"
    "DELETE FROM `MsiFileHash` WHERE `File_` = 'Tandrelsvc.exe'"
    "DELETE FROM `MsiFileHash` WHERE `File_` = 'Tandrelctl.exe'")
  execute_process(COMMAND ${MSIBUILD} ${work} -q "${query}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "msibuild failed (${rc}): ${query}")
  endif()
endforeach()
file(RENAME "${work}" "${OUTPUT}")
