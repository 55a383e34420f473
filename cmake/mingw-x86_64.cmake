# Cross-compiles 64-bit Windows programs with MinGW-w64. The shipped program is
# the i686 build; this one runs the same sources where the machine cannot run
# 32-bit code.
set(WB_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_SYSTEM_PROCESSOR AMD64)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
