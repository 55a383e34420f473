# Shared by the MinGW-w64 toolchain files, which set WB_MINGW_TRIPLET and the
# processor first: the posix thread model (std::mutex and friends for
# GoogleTest), static linking, Unicode.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_C_COMPILER ${WB_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${WB_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${WB_MINGW_TRIPLET}-windres)
list(APPEND CMAKE_FIND_ROOT_PATH /usr/${WB_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
add_compile_definitions(UNICODE _UNICODE)
