# Portable parts built for Linux: the package builder, fuzzers, benchmarks and their tests.
add_library(wbportable STATIC ${WB_PORTABLE_SOURCES})
target_include_directories(wbportable PUBLIC ${CMAKE_SOURCE_DIR}/src)

option(WB_FUZZ "Build libFuzzer targets (needs clang)" OFF)
option(WB_SANITIZE "Build with ASan and UBSan" OFF)
if(WB_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=address,undefined)
endif()

find_package(GTest REQUIRED)
add_subdirectory(tests/native)
if(EXISTS ${CMAKE_SOURCE_DIR}/fuzz/CMakeLists.txt)
  add_subdirectory(fuzz)
endif()
