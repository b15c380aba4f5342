# Build helpers shared by every folder of the tree.

add_library(kuv_common INTERFACE)
target_include_directories(kuv_common INTERFACE ${PROJECT_SOURCE_DIR})
target_compile_options(kuv_common INTERFACE
  -Wall -Wextra -Wno-unused-parameter
  -gdwarf-4 -fno-omit-frame-pointer)
set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)
target_link_libraries(kuv_common INTERFACE Threads::Threads ${CMAKE_DL_LIBS})
include(GoogleTest)

# Fuzz builds (clang): every library gets the fuzzer's coverage counters and,
# like the targets, AddressSanitizer with UndefinedBehaviorSanitizer.
if(KUV_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "KUV_FUZZ needs clang: -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++")
  endif()
  if(NOT KUV_SANITIZE STREQUAL "address")
    set(KUV_SANITIZE address)
  endif()
  target_compile_options(kuv_common INTERFACE -fsanitize=fuzzer-no-link)
endif()

if(KUV_SANITIZE STREQUAL "address")
  target_compile_options(kuv_common INTERFACE -fsanitize=address,undefined -fno-sanitize-recover=undefined)
  target_link_options(kuv_common INTERFACE -fsanitize=address,undefined)
elseif(KUV_SANITIZE STREQUAL "thread")
  target_compile_options(kuv_common INTERFACE -fsanitize=thread)
  target_link_options(kuv_common INTERFACE -fsanitize=thread)
elseif(NOT KUV_SANITIZE STREQUAL "")
  message(FATAL_ERROR "KUV_SANITIZE must be empty, address or thread")
endif()

# The macOS variant: the macOS code paths (chosen by the macro KUV_MACOS) over
# the stand-in of platform/macos, whose header comes before every source. The
# library leaves out what the macOS deliverable has not and exports all its
# global functions; only the tests in folders named macos are built.
set(KUV_MACOS_LEAVE_OUT kuv_cs kuv_cpuinfo kuv_fparser kuv_nlsui kuv_utilxxpara kuv_ivra kuv_zdate kuv_kuvutil)
if(KUV_MACOS)
  target_compile_definitions(kuv_common INTERFACE KUV_MACOS
    KUVMAC_DSCL="${PROJECT_BINARY_DIR}/platform/macos/bin/dscl")
  target_compile_options(kuv_common INTERFACE -include ${PROJECT_SOURCE_DIR}/platform/macos/kuvmac.h)
  target_include_directories(kuv_common INTERFACE ${PROJECT_SOURCE_DIR}/platform/macos/include)
  target_link_libraries(kuv_common INTERFACE kuvmac)
endif()

# kuv_add_tree(root...): add every folder under the roots that has a CMakeLists.txt.
function(kuv_add_tree)
  foreach(root IN LISTS ARGN)
    if(NOT EXISTS ${PROJECT_SOURCE_DIR}/${root})
      continue()
    endif()
    file(GLOB_RECURSE lists CONFIGURE_DEPENDS
         RELATIVE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/${root}/CMakeLists.txt)
    list(SORT lists)
    foreach(l IN LISTS lists)
      get_filename_component(dir ${l} DIRECTORY)
      # KUV_ONLY (a regular expression over folder paths) narrows a developer's
      # build to the folders being worked on.
      if(KUV_ONLY AND NOT dir MATCHES "${KUV_ONLY}")
        continue()
      endif()
      if(KUV_MACOS AND root STREQUAL "tests" AND NOT dir MATCHES "/macos$")
        continue()
      endif()
      add_subdirectory(${PROJECT_SOURCE_DIR}/${dir} ${PROJECT_BINARY_DIR}/${dir})
    endforeach()
  endforeach()
endfunction()

# kuv_library(name SOURCES ... [DEPS ...]): one subsystem's static, position-independent
# library. Symbols are hidden unless marked KUV_API; every such library goes into the
# shared library whole.
function(kuv_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  if(KUV_MACOS)
    set_target_properties(${name} PROPERTIES CXX_VISIBILITY_PRESET default C_VISIBILITY_PRESET default)
  else()
    set_target_properties(${name} PROPERTIES
      CXX_VISIBILITY_PRESET hidden C_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  endif()
  target_compile_definitions(${name} PRIVATE KUV_BUILDING_LIBRARY)
  target_link_libraries(${name} PUBLIC kuv_common ${A_DEPS})
  if(KUV_MACOS AND name IN_LIST KUV_MACOS_LEAVE_OUT)
    # Built only where something still links it.
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL TRUE)
  else()
    set_property(GLOBAL APPEND PROPERTY KUV_LIBRARIES ${name})
  endif()
endfunction()

function(kuv_define_shared_library)
  get_property(libs GLOBAL PROPERTY KUV_LIBRARIES)
  add_library(kuvqum20jni SHARED ${PROJECT_SOURCE_DIR}/cmake/kuvqum20jni.cpp)
  set_target_properties(kuvqum20jni PROPERTIES
    SOVERSION 20 VERSION ${PROJECT_VERSION}
    CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON
    LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/lib)
  # The libraries go in whole as their object files, so that a library that is
  # also another's dependency never comes in twice; linking the archives as
  # well only brings their own dependencies along.
  foreach(l IN LISTS libs)
    target_sources(kuvqum20jni PRIVATE $<TARGET_OBJECTS:${l}>)
  endforeach()
  target_link_libraries(kuvqum20jni PRIVATE kuv_common ${libs})
  # Internal definitions of standard names bind inside the library, never to the caller's.
  target_link_options(kuvqum20jni PRIVATE -Wl,-Bsymbolic -Wl,--no-undefined)
  install(TARGETS kuvqum20jni LIBRARY DESTINATION lib)
endfunction()

# kuv_test(name SOURCES ... DEPS ...): a GoogleTest program run by CTest.
function(kuv_test name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE kuv_common ${A_DEPS} GTest::gtest GTest::gtest_main)
  # Export checks open the shared library itself.
  target_compile_definitions(${name} PRIVATE KUV_SHARED_LIBRARY="$<TARGET_FILE:kuvqum20jni>")
  add_dependencies(${name} kuvqum20jni)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
    PROPERTIES ENVIRONMENT "KUV_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  if(A_LABELS)
    kuv_add_labels(${name} ${A_LABELS})
  endif()
endfunction()

# kuv_add_labels(test-program label...): CTest labels for every test of a
# GoogleTest program, also one made by kuv_test_per_file. The discovery script
# splits every property value at semicolons, so the labels are set afterwards
# on the tests it found.
function(kuv_add_labels name)
  get_target_property(labels ${name} KUV_LABELS)
  if(NOT labels)
    set(labels "")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES
      ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
  endif()
  list(APPEND labels ${ARGN})
  list(REMOVE_DUPLICATES labels)
  set_target_properties(${name} PROPERTIES KUV_LABELS "${labels}")
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake
    "foreach(t IN LISTS ${name}_TESTS)\n  set_tests_properties(\"\${t}\" PROPERTIES LABELS \"${labels}\")\nendforeach()\n")
  if("concurrency" IN_LIST labels)
    set_property(GLOBAL APPEND PROPERTY KUV_CONCURRENCY_TARGETS ${name})
  endif()
endfunction()

# kuv_test_library_path(name dir): the tests of program `name` run with `dir`
# in LD_LIBRARY_PATH, for stand-ins that are loaded by bare name.
function(kuv_test_library_path name dir)
  set(lf ${CMAKE_CURRENT_BINARY_DIR}/${name}_libpath.cmake)
  file(WRITE ${lf} "foreach(t IN LISTS ${name}_TESTS)\n  set_tests_properties(\"\${t}\" PROPERTIES ENVIRONMENT_MODIFICATION \"LD_LIBRARY_PATH=path_list_prepend:${dir}\")\nendforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${lf})
endfunction()

# kuv_test_per_file(PREFIX p DEPS ... [LABELS ...]): one test program for each
# test_*.cpp of the calling folder, so that process-wide state of one program
# never leaks into another's tests.
function(kuv_test_per_file)
  cmake_parse_arguments(A "" "PREFIX" "DEPS;LABELS;HELPERS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/test_*.cpp)
  foreach(src IN LISTS srcs)
    get_filename_component(stem ${src} NAME_WE)
    kuv_test(${A_PREFIX}${stem} SOURCES ${src} ${A_HELPERS} DEPS ${A_DEPS} LABELS ${A_LABELS})
  endforeach()
endfunction()

# kuv_bench(name SOURCES ... DEPS ...): a Google Benchmark program (not run by CTest).
function(kuv_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE kuv_common ${A_DEPS} benchmark::benchmark benchmark::benchmark_main)
  set_property(GLOBAL APPEND PROPERTY KUV_BENCHMARKS ${name})
endfunction()

# kuv_generated_file_test(name GENERATOR script OUTPUT committed-file [LABELS ...]):
# the committed output of a table generator must be what the generator writes today.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
function(kuv_generated_file_test name)
  cmake_parse_arguments(A "" "GENERATOR;OUTPUT" "LABELS" ${ARGN})
  get_filename_component(base ${A_OUTPUT} NAME)
  add_test(NAME ${name}
    COMMAND sh -c "d=$(mktemp -d) && \"$0\" \"$1\" \"$d/$3\" && cmp \"$d/$3\" \"$2\"; rc=$?; rm -rf \"$d\"; exit $rc"
            ${Python3_EXECUTABLE} ${A_GENERATOR} ${A_OUTPUT} ${base})
  if(A_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${A_LABELS}")
  endif()
endfunction()

# kuv_fuzz_target(name SOURCES ... [DEPS ...] CORPUS folder [LABELS ...]): a
# libFuzzer target whose sources define LLVMFuzzerTestOneInput and abort when
# a check fails. Fuzz builds (-DKUV_FUZZ=ON) make the target itself; every
# other build makes name_replay, which runs the same sources over the
# committed corpus as the test "name.corpus". `make fuzz` runs every target.
function(kuv_fuzz_target name)
  cmake_parse_arguments(A "" "CORPUS" "SOURCES;DEPS;LABELS" ${ARGN})
  get_filename_component(corpus ${A_CORPUS} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  if(KUV_FUZZ)
    add_executable(${name} ${A_SOURCES})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(${name} PRIVATE kuv_common ${A_DEPS})
    set_property(GLOBAL APPEND PROPERTY KUV_FUZZ_TARGETS ${name})
    set_property(GLOBAL APPEND PROPERTY KUV_FUZZ_LINES "${name} $<TARGET_FILE:${name}> ${corpus}")
  else()
    add_executable(${name}_replay ${A_SOURCES} ${PROJECT_SOURCE_DIR}/tests/fuzz/replay.cpp)
    target_link_libraries(${name}_replay PRIVATE kuv_common ${A_DEPS})
    add_test(NAME ${name}.corpus COMMAND ${name}_replay ${corpus})
    set_tests_properties(${name}.corpus PROPERTIES
      LABELS "fuzz;${A_LABELS}" ENVIRONMENT "KUV_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
    if("concurrency" IN_LIST A_LABELS)
      set_property(GLOBAL APPEND PROPERTY KUV_CONCURRENCY_TARGETS ${name}_replay)
    endif()
  endif()
endfunction()

# After every folder: the target fuzz-targets builds them all, and
# fuzz-targets.txt lists "name program corpus" per line for tools/fuzz.sh.
function(kuv_define_fuzz_targets)
  if(NOT KUV_FUZZ)
    return()
  endif()
  get_property(targets GLOBAL PROPERTY KUV_FUZZ_TARGETS)
  get_property(lines GLOBAL PROPERTY KUV_FUZZ_LINES)
  list(JOIN lines "\n" content)
  file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/fuzz-targets.txt CONTENT "${content}\n")
  add_custom_target(fuzz-targets DEPENDS ${targets})
endfunction()

# After every folder: the target concurrency-tests builds the programs of the
# tests labelled concurrency (with what they load), which is all the
# ThreadSanitizer run needs.
function(kuv_define_concurrency_target)
  get_property(targets GLOBAL PROPERTY KUV_CONCURRENCY_TARGETS)
  add_custom_target(concurrency-tests)
  add_dependencies(concurrency-tests kuvqum20jni)
  if(targets)
    add_dependencies(concurrency-tests ${targets})
  endif()
endfunction()
