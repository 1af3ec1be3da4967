# The same sources as 64-bit Windows programs, for hosts whose kernel cannot
# run the 32-bit half of Wine (see docs/development.md, "Where 32-bit Wine cannot run").
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(TOOLCHAIN_PREFIX x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
