# The x86 build's tests run in the emulated x86 machine (scripts/x86vm), on
# machines whose kernel runs no 32-bit code. scripts/x86vm/stage runs them
# there and leaves each entry's output in x86vm/<prefix>/; ctest then reports
# them as tests of their own, read when ctest starts: x86vm.<prefix>.<entry>
# for each program's status and x86vm.<prefix>.<entry>.<test> for each of its
# GoogleTest tests. Without a stage run there are none.
set(WB_X86VM_OUT ${CMAKE_BINARY_DIR}/x86vm)
set(WB_X86VM_LIST ${CMAKE_SOURCE_DIR}/tests/x86vm-tests.txt)
set(WB_X86VM_REPORT ${CMAKE_SOURCE_DIR}/cmake/x86vm-report.sh)
configure_file(${CMAKE_SOURCE_DIR}/cmake/x86vm-ctest.cmake.in ${CMAKE_BINARY_DIR}/x86vm-ctest.cmake @ONLY)
set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY TEST_INCLUDE_FILES ${CMAKE_BINARY_DIR}/x86vm-ctest.cmake)
