# The program and its tests, cross-compiled for Windows: i686 is the shipped
# program; x86_64 runs the same sources where 32-bit code cannot run.
enable_language(RC)
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(WB_TRIPLET x86_64-w64-mingw32)
  set(WB_MANIFEST_ARCH amd64)
  set(WB_MINGW_DEPS ${WB_DEPS}/mingw-x86_64)
else()
  set(WB_TRIPLET i686-w64-mingw32)
  set(WB_MANIFEST_ARCH x86)
  set(WB_MINGW_DEPS ${WB_DEPS}/mingw)
endif()

# liblzma from Debian's source package, built by scripts/deps: the program
# links only its xz decoder.
add_library(wblzma STATIC IMPORTED)
set_target_properties(wblzma PROPERTIES IMPORTED_LOCATION ${WB_MINGW_DEPS}/lib/liblzma.a
  INTERFACE_INCLUDE_DIRECTORIES ${WB_MINGW_DEPS}/include
  INTERFACE_COMPILE_DEFINITIONS LZMA_API_STATIC)

add_library(wbcore STATIC
  ${WB_PORTABLE_SOURCES}
  src/support/SafeString.cpp
  src/support/CodePage.cpp
  src/support/DualString.cpp
  src/support/SystemInfo.cpp
  src/support/ObjectNamespace.cpp
  src/support/SupportLibrary.cpp
  src/support/SetupLog.cpp
  src/support/ResultText.cpp
  src/support/NewFile.cpp
  src/services/FileVersionWin.cpp
  src/services/ProcessServices.cpp
  src/services/ChangeJournal.cpp
  src/services/FileServices.cpp
  src/services/RestartSafety.cpp
  src/services/PathPin.cpp
  src/services/RegistrySaves.cpp
  src/services/RegistryServices.cpp
  src/services/ShellLink.cpp
  src/services/ZoneServices.cpp
  src/services/TaskScheduler.cpp
  src/services/CertificateStore.cpp
  src/engine/TempFolder.cpp
  src/engine/SetupEngine.cpp
  src/engine/PackageLoading.cpp
  src/engine/ScriptValues.cpp
  src/engine/SetupRun.cpp
  src/engine/SourceUse.cpp
  src/engine/PackagedFiles.cpp
  src/engine/RollbackJournal.cpp
  src/engine/JournalLocation.cpp
  src/engine/JournalMac.cpp
  src/engine/JournalTrust.cpp
  src/engine/UndoFiles.cpp
  src/engine/UndoRegistry.cpp
  src/engine/UndoSystem.cpp
  src/engine/InstanceCheck.cpp
  src/engine/RunDecisions.cpp
  src/package/PackageArchive.cpp
  src/script/XmlHelpers.cpp
  src/script/ScriptNode.cpp
  src/script/SetupScript.cpp
  src/script/BuiltinVariables.cpp
  src/script/SetupAction.cpp
  src/script/ActionRegistry.cpp
  src/actions/BuiltinActions.cpp
  src/actions/FileActions.cpp
  src/actions/RegistryActions.cpp
  src/actions/ProcessActions.cpp
  src/actions/ShortcutAction.cpp
  src/actions/TrustedSiteActions.cpp
  src/actions/TaskSchedulerAction.cpp
  src/actions/CertificateActions.cpp
)
target_include_directories(wbcore PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_compile_definitions(wbcore PUBLIC UNICODE _UNICODE WINVER=0x0601 _WIN32_WINNT=0x0601 PSAPI_VERSION=1)
# Static imports are only DLLs that Windows always loads from the system
# folder; everything else is loaded at run time from there.
target_link_libraries(wbcore PUBLIC tinyxml wblzma shlwapi shell32 advapi32 psapi rpcrt4 ole32 oleaut32 user32 gdi32 kernel32)

# Small where speed does not matter: every function and datum in a section of
# its own, so that the link keeps only what is used, and optimised for size
# except where the package's bytes are read and written.
foreach(target wbcore tinyxml)
  target_compile_options(${target} PRIVATE -ffunction-sections -fdata-sections -Os)
endforeach()
# TinyXML formats and reads numbers with the system's C library, not with the
# larger standard-conforming copies that MinGW links in otherwise.
target_compile_definitions(tinyxml PRIVATE __USE_MINGW_ANSI_STDIO=0)

# The window side of the program: kept apart from the engine so tests link it as well.
add_library(wbapp STATIC src/app/ImageDrawer.cpp src/app/PropertyBag.cpp src/app/DialogWindow.cpp
            src/app/SetupDlg.cpp src/app/WorkerThread.cpp src/app/DialogTexts.cpp)
target_link_libraries(wbapp PUBLIC wbcore)
target_compile_options(wbapp PRIVATE -ffunction-sections -fdata-sections -Os)

add_executable(setup WIN32 src/app/main.cpp src/app/SetupApp.cpp src/app/ProgramRuntime.cpp src/app/StaticGuards.cpp
               src/app/res/setup.rc)
# The program's code does without exceptions and their unwind tables (failures
# travel as result codes); ProgramRuntime.cpp and StaticGuards.cpp stand in for the runtime parts
# that would bring the exception and threading runtimes back. The tests link
# the same libraries with the standard runtime.
foreach(target wbcore tinyxml wbapp setup)
  target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions>)
  # x86 Windows unwinds by frame chains and never reads these tables; x64
  # Windows unwinds by its own tables, which stay.
  if(WB_TRIPLET STREQUAL "i686-w64-mingw32")
    target_compile_options(${target} PRIVATE -fno-asynchronous-unwind-tables)
  endif()
endforeach()
# (TinyXML, built without the standard library, keeps the C library's stdio.)
foreach(target wbcore wbapp setup)
  target_compile_options(${target} PRIVATE
                         $<$<COMPILE_LANGUAGE:CXX>:-include ${CMAKE_SOURCE_DIR}/src/support/LocalTemplates.h>)
endforeach()
target_link_libraries(setup PRIVATE wbapp)
# The manifest names the build's own architecture; windres finds it through the include path.
configure_file(src/app/res/setup.manifest.in ${CMAKE_BINARY_DIR}/res/setup.manifest @ONLY)
target_include_directories(setup PRIVATE ${CMAKE_BINARY_DIR}/res)
target_link_options(setup PRIVATE -municode -static -s -Wl,--gc-sections -Wl,-Map=${CMAKE_BINARY_DIR}/setup.map)
set_target_properties(setup PROPERTIES OUTPUT_NAME setup)

# The native package builder, for making test installers at build time. The
# two Windows builds may name one folder for it, so that it is built once.
set(WB_NATIVE_TOOLS_DIR ${CMAKE_BINARY_DIR}/native-tools CACHE PATH "where the native package builder is built")
include(ExternalProject)
ExternalProject_Add(native_tools
  SOURCE_DIR ${CMAKE_SOURCE_DIR}
  BINARY_DIR ${WB_NATIVE_TOOLS_DIR}
  CMAKE_ARGS -DCMAKE_BUILD_TYPE=Release -DWB_TOOLS_ONLY=ON
  BUILD_COMMAND ${CMAKE_COMMAND} --build . --target wbpack
  BUILD_ALWAYS ON
  INSTALL_COMMAND ""
  BUILD_BYPRODUCTS ${WB_NATIVE_TOOLS_DIR}/tools/wbpack/wbpack)
set(WB_NATIVE_WBPACK ${WB_NATIVE_TOOLS_DIR}/tools/wbpack/wbpack)

include(cmake/WineTests.cmake)
if(WB_TRIPLET STREQUAL "i686-w64-mingw32")
  include(cmake/X86VmTests.cmake)
endif()
add_subdirectory(tests)
add_subdirectory(samples)

# The PE facts of both shipped programs; they need no Wine.
if(WB_TRIPLET STREQUAL "x86_64-w64-mingw32")
  # The x64 program ships as setup64.exe, for Windows without WOW64.
  add_custom_command(TARGET setup POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:setup> ${CMAKE_BINARY_DIR}/setup64.exe)
  add_test(NAME pe.setup64_exe COMMAND ${CMAKE_SOURCE_DIR}/cmake/check-pe.sh ${CMAKE_BINARY_DIR}/setup64.exe amd64)
  set_tests_properties(pe.setup64_exe PROPERTIES LABELS pe)
  # A fixed ceiling, lowered whenever the program gets smaller: 460 KiB
  # (466,944 bytes when raised from 450 KiB for the pages that explain a
  # failure, a cancel and a restart in three languages).
  add_test(NAME pe.setup64_exe_size COMMAND ${CMAKE_SOURCE_DIR}/cmake/check-size.sh ${CMAKE_BINARY_DIR}/setup64.exe
           471040)
  set_tests_properties(pe.setup64_exe_size PROPERTIES LABELS pe)
endif()
if(WB_TRIPLET STREQUAL "i686-w64-mingw32")
  add_test(NAME pe.setup_exe COMMAND ${CMAKE_SOURCE_DIR}/cmake/check-pe.sh $<TARGET_FILE:setup> x86)
  set_tests_properties(pe.setup_exe PROPERTIES LABELS pe)
  # A fixed ceiling, lowered whenever the program gets smaller: 405 KiB
  # (412,160 bytes when raised from 400 KiB for the pages that explain a
  # failure, a cancel and a restart in three languages).
  add_test(NAME pe.setup_exe_size COMMAND ${CMAKE_SOURCE_DIR}/cmake/check-size.sh $<TARGET_FILE:setup> 414720)
  set_tests_properties(pe.setup_exe_size PROPERTIES LABELS pe)
  add_test(NAME pe.signing COMMAND ${CMAKE_SOURCE_DIR}/tests/data/signing-check.sh ${WB_NATIVE_WBPACK}
           $<TARGET_FILE:setup> ${CMAKE_BINARY_DIR}/samples/product ${CMAKE_BINARY_DIR}/signing)
  set_tests_properties(pe.signing PROPERTIES LABELS pe)
endif()

# The program's link carries none of the runtimes it does without.
add_test(NAME pe.setup_runtime COMMAND ${CMAKE_SOURCE_DIR}/cmake/check-runtime.sh ${CMAKE_BINARY_DIR}/setup.map)
set_tests_properties(pe.setup_runtime PROPERTIES LABELS pe)

# Reports a Windows program's full exit code to scripts (Wine passes on 8 bits).
add_executable(wbrunwait tools/wbrunwait/wbrunwait.cpp)
target_link_options(wbrunwait PRIVATE -municode -static)
