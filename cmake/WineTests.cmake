# Every Windows test program runs twice: in a win64 prefix (our 32-bit program
# under WOW64) and in a win32 prefix. Prefixes, Xvfb and the wineservers are
# started once per ctest run by fixtures and stopped at its end.
set(WB_WINE_ROOT ${CMAKE_BINARY_DIR}/wine)
set(WB_WINE_RUN ${CMAKE_SOURCE_DIR}/cmake/wine-run.sh)
set(WB_WINE_FIXTURE ${CMAKE_SOURCE_DIR}/cmake/wine-fixture.sh)
set(WB_WINE_ARCHES win64 win32)

add_test(NAME wine.xvfb.start COMMAND ${WB_WINE_FIXTURE} ${WB_WINE_ROOT} xvfb-start)
add_test(NAME wine.xvfb.stop COMMAND ${WB_WINE_FIXTURE} ${WB_WINE_ROOT} xvfb-stop)
set_tests_properties(wine.xvfb.start PROPERTIES FIXTURES_SETUP xvfb LABELS "win64;win32")
set_tests_properties(wine.xvfb.stop PROPERTIES FIXTURES_CLEANUP xvfb LABELS "win64;win32")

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
