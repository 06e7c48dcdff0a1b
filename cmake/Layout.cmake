# Where the deliverables land in the build tree, and helpers that put them there.
#
#   PanoramaImporter.bundle/Contents/MacOS/PanoramaImporter          importer plug-in (xImportEntry)
#   PanoramaImporter.bundle/Contents/Frameworks/Seamwright.framework/Seamwright
#   PanoramaImporter.bundle/Contents/Frameworks/Seamwright.framework/Resources/default.metallib
#   PanoramaImporter.bundle/Contents/Frameworks/libPlatform.so       platform stand-ins
#   PanoramaImporter.bundle/Contents/Resources/MetalLib/pano.metalLib
#   PanoramaImporter.bundle/Contents/Resources/Resource/             remap files, masks
#   ZorvReframe.bundle/Contents/MacOS/ZorvReframe                    effect plug-in
#   ZorvReframe.bundle/Contents/Frameworks/libPlatform.so
#   ZorvReframe.bundle/Contents/Resources/MetalLib/shaders.metalLib
#   <bundle>/Contents/Info.plist                                     identifier (com.orbilux.importer / .reframe)
#   bin/                                                             host programs and tools
set(PANO_BIN_DIR ${CMAKE_BINARY_DIR}/bin)
set(IMPORTER_BUNDLE_DIR ${CMAKE_BINARY_DIR}/PanoramaImporter.bundle)
set(REFRAME_BUNDLE_DIR ${CMAKE_BINARY_DIR}/ZorvReframe.bundle)
set(SEAMWRIGHT_FRAMEWORK_DIR ${IMPORTER_BUNDLE_DIR}/Contents/Frameworks/Seamwright.framework)
set(PLATFORM_LIB_DIR ${IMPORTER_BUNDLE_DIR}/Contents/Frameworks)
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${PANO_BIN_DIR})

# add_shader_library(<target> OUTPUT <full path of the library file> SOURCES <c++ shader sources>)
# A shader library is a shared object built from C++ shader sources, loaded at run time by
# its path only (newLibraryWithFile); it is never linked.
function(add_shader_library target)
  cmake_parse_arguments(ARG "" "OUTPUT" "SOURCES" ${ARGN})
  get_filename_component(dir ${ARG_OUTPUT} DIRECTORY)
  get_filename_component(name ${ARG_OUTPUT} NAME)
  add_library(${target} MODULE ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE shader_headers)
  set_target_properties(${target} PROPERTIES
    PREFIX "" SUFFIX "" OUTPUT_NAME ${name}
    LIBRARY_OUTPUT_DIRECTORY ${dir}
    CXX_VISIBILITY_PRESET hidden)
  if(PANO_FUZZ)
    # libFuzzer keeps clearing the coverage counters of every module it has seen, to the end of the
    # run; a shader library is unloaded when its last pipeline goes and its pages reused, so it
    # must not register any.
    target_compile_options(${target} PRIVATE -fno-sanitize=fuzzer-no-link)
  endif()
endfunction()

# pano_export_only(<target> <symbol>...): a plug-in exports its host entry points and nothing else.
function(pano_export_only target)
  set(script ${CMAKE_CURRENT_BINARY_DIR}/${target}.exports)
  set(body "{\n  global:\n")
  foreach(sym ${ARGN})
    string(APPEND body "    ${sym};\n")
  endforeach()
  string(APPEND body "  local: *;\n};\n")
  # Written only when its text changes: a new time stamp would relink the plug-in at each configure.
  file(CONFIGURE OUTPUT ${script} CONTENT "${body}" @ONLY)
  target_link_options(${target} PRIVATE "-Wl,--version-script=${script}")
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${script})
endfunction()

# Each test's time limit, a guard against a hang only: the slowest test takes about two minutes
# under the address and undefined-behaviour sanitizers on two cores shared with a dozen busy
# processes. It is CI's --timeout, which a test's own limit overrides, and holds for a bare ctest
# run too.
set(PANO_TEST_TIMEOUT 900)

# The tests' home folder (see pano_add_test).
set(PANO_TEST_HOME ${CMAKE_BINARY_DIR}/test-home)
file(MAKE_DIRECTORY ${PANO_TEST_HOME})

# The address sanitizer's options for the tests and the programs they run. Its interceptor of
# __tls_get_addr (in the sanitizer runtimes of GCC up to 13 and LLVM up to 16) takes a thread-local
# block of a dlopen'ed object whose start falls 16 bytes into a page for a block with an old glibc
# header, reads the two words before it (the allocator's own chunk header) as that header's start
# and size, and the leak checker's tracer then dies scanning that range at exit ("Tracer caught
# signal 11"). Whether a block lands there depends on the allocations before it, so a correct run
# of a program that loads the plug-ins failed now and then. Without the interceptor the blocks are
# still scanned, as heap memory reached from the thread's vector of blocks.
set(PANO_ASAN_OPTIONS intercept_tls_get_addr=0)

# pano_add_test(<name> SOURCES ... LIBS ... [LABELS ...]): one GoogleTest executable, discovered by
# CTest. Tests compile fast forms and the references they are held to: both under the
# floating-point contract of the code they test. Label `programs`: suites of what the programs do
# with their media, files and errors rather than their pictures (CI's run without vector forms
# leaves them out: no picture of theirs depends on a vector form).
function(pano_add_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main Threads::Threads
                                        pano_fp_contract)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/support)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_compile_definitions(${name} PRIVATE
    PANO_BUILD_DIR="${CMAKE_BINARY_DIR}"
    PANO_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  # A home of the suite's own: the plug-ins make their log folder in HOME, and the user's stays as
  # it was. (Each property holds one value: gtest_discover_tests passes lists on item by item.)
  set(test_env ENVIRONMENT_MODIFICATION "HOME=set:${PANO_TEST_HOME}")
  if(PANO_TSAN)
    list(APPEND test_env ENVIRONMENT "TSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/tsan.supp")
  elseif(PANO_SANITIZE)
    list(APPEND test_env ENVIRONMENT "ASAN_OPTIONS=${PANO_ASAN_OPTIONS}")
  endif()
  if(ARG_LABELS)
    list(APPEND test_env LABELS "${ARG_LABELS}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${PANO_TEST_TIMEOUT} ${test_env})
endfunction()

# pano_write_bundle_info(<bundle dir> IDENTIFIER <id> EXECUTABLE <name>): the bundle's
# Contents/Info.plist, from which the Foundation stand-in reads the bundle identifier.
function(pano_write_bundle_info bundle_dir)
  cmake_parse_arguments(ARG "" "IDENTIFIER;EXECUTABLE" "" ${ARGN})
  file(CONFIGURE OUTPUT ${bundle_dir}/Contents/Info.plist CONTENT [[
<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
  <key>CFBundleIdentifier</key>
  <string>@ARG_IDENTIFIER@</string>
  <key>CFBundleExecutable</key>
  <string>@ARG_EXECUTABLE@</string>
  <key>CFBundlePackageType</key>
  <string>BNDL</string>
</dict>
</plist>
]] @ONLY)
endfunction()

pano_write_bundle_info(${IMPORTER_BUNDLE_DIR} IDENTIFIER com.orbilux.importer EXECUTABLE PanoramaImporter)
pano_write_bundle_info(${REFRAME_BUNDLE_DIR} IDENTIFIER com.orbilux.reframe EXECUTABLE ZorvReframe)
