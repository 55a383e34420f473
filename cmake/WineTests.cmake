# The i686 build runs every Windows test program twice: in a win64 prefix (our
# 32-bit program under WOW64) and in a win32 prefix. The x86_64 build runs them
# in a win64 prefix through the 64-bit loader, for machines that cannot run
# 32-bit code. Prefixes, Xvfb and the wineservers are started once per ctest
# run by fixtures and stopped at its end.
set(WB_WINE_ROOT ${CMAKE_BINARY_DIR}/wine)
set(WB_WINE_RUN ${CMAKE_SOURCE_DIR}/cmake/wine-run.sh)
set(WB_WINE_FIXTURE ${CMAKE_SOURCE_DIR}/cmake/wine-fixture.sh)
file(MAKE_DIRECTORY ${WB_WINE_ROOT})
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(WB_WINE_ARCHES win64)
  find_program(WB_WINE64_LOADER wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH REQUIRED)
  file(WRITE ${WB_WINE_ROOT}/loader "${WB_WINE64_LOADER}")
else()
  set(WB_WINE_ARCHES win64 win32)
  file(REMOVE ${WB_WINE_ROOT}/loader)
endif()

add_test(NAME wine.xvfb.start COMMAND ${WB_WINE_FIXTURE} ${WB_WINE_ROOT} xvfb-start)
add_test(NAME wine.xvfb.stop COMMAND ${WB_WINE_FIXTURE} ${WB_WINE_ROOT} xvfb-stop)
set_tests_properties(wine.xvfb.start PROPERTIES FIXTURES_SETUP xvfb LABELS "${WB_WINE_ARCHES}")
set_tests_properties(wine.xvfb.stop PROPERTIES FIXTURES_CLEANUP xvfb LABELS "${WB_WINE_ARCHES}")

foreach(arch IN LISTS WB_WINE_ARCHES)
  add_test(NAME ${arch}.prefix.start COMMAND ${WB_WINE_FIXTURE} ${WB_WINE_ROOT} prefix-start ${arch})
  add_test(NAME ${arch}.prefix.stop COMMAND ${WB_WINE_FIXTURE} ${WB_WINE_ROOT} prefix-stop ${arch})
  set_tests_properties(${arch}.prefix.start PROPERTIES
    FIXTURES_SETUP prefix_${arch} FIXTURES_REQUIRED xvfb LABELS ${arch} TIMEOUT 300
    RESOURCE_LOCK prefix_${arch})
  set_tests_properties(${arch}.prefix.stop PROPERTIES
    FIXTURES_CLEANUP prefix_${arch} FIXTURES_REQUIRED xvfb LABELS ${arch} RESOURCE_LOCK prefix_${arch})
endforeach()

# wb_add_wine_test(NAME target [ARGS ...]): registers win64.NAME and win32.NAME.
function(wb_add_wine_test name target)
  foreach(arch IN LISTS WB_WINE_ARCHES)
    add_test(NAME ${arch}.${name}
             COMMAND ${WB_WINE_RUN} ${WB_WINE_ROOT} ${arch} $<TARGET_FILE:${target}> ${ARGN})
    set_tests_properties(${arch}.${name} PROPERTIES
      FIXTURES_REQUIRED "prefix_${arch};xvfb" LABELS ${arch} RESOURCE_LOCK prefix_${arch} TIMEOUT 600
      ENVIRONMENT "WB_PREFIX_ARCH=${arch}")
  endforeach()
endfunction()
