# Cross-compiles 32-bit Windows programs with MinGW-w64: the shipped program.
set(WB_MINGW_TRIPLET i686-w64-mingw32)
set(CMAKE_SYSTEM_PROCESSOR x86)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
