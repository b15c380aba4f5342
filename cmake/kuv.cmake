# Build helpers shared by every folder of the tree.

add_library(kuv_common INTERFACE)
target_include_directories(kuv_common INTERFACE ${PROJECT_SOURCE_DIR})
# Debug information: full for the product's code in the plain build (a
# maintainer's debugger reads it), line tables only in the sanitizer and
# macOS builds, where nobody steps through the code and the compiler's time
# counts, and for test programs (KUV_TEST_CODE) everywhere: a tenth of their
# compile time went into descriptions of test locals; backtraces and the
# stack reader's tests need the line tables only.
# The level comes after -gdwarf-4, which would otherwise raise it again.
if(KUV_SANITIZE OR KUV_MACOS)
  set(KUV_DEBUG_LEVEL -g1)
else()
  set(KUV_DEBUG_LEVEL "$<IF:$<BOOL:$<TARGET_PROPERTY:KUV_TEST_CODE>>,-g1,-g2>")
endif()
target_compile_options(kuv_common INTERFACE
  -Wall -Wextra -Wno-unused-parameter
  -gdwarf-4 ${KUV_DEBUG_LEVEL} -fno-omit-frame-pointer)
# Files per unity batch of a folder's test program: small enough that a
# compile error still points at one screenful of sources.
set(KUV_TEST_UNITY_BATCH 8 CACHE STRING "Test files per unity batch")
set(KUV_UNITY_BATCH 8 CACHE STRING "Library sources per unity batch")

# _kuv_alone(var files...): the ALONE files of the calling folder as absolute
# paths; a name that is not there stops the configure step.
function(_kuv_alone var)
  set(paths)
  foreach(f IN LISTS ARGN)
    get_filename_component(path ${f} ABSOLUTE)
    if(NOT EXISTS ${path})
      message(FATAL_ERROR "ALONE names ${f}, which does not exist")
    endif()
    list(APPEND paths ${path})
  endforeach()
  set(${var} ${paths} PARENT_SCOPE)
endfunction()
# Link with mold when it is installed: the tree links a few hundred programs.
find_program(KUV_MOLD mold)
if(KUV_MOLD)
  target_link_options(kuv_common INTERFACE -fuse-ld=mold)
endif()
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
  # UndefinedBehaviorSanitizer instruments the product's code: the library,
  # stand-ins, tools and peers. Test programs (KUV_TEST_CODE) get only
  # AddressSanitizer: their undefined-behaviour checks made the test code a
  # third dearer to compile and guard only the tests' own arithmetic.
  set(kuv_ubsan "$<NOT:$<BOOL:$<TARGET_PROPERTY:KUV_TEST_CODE>>>")
  target_compile_options(kuv_common INTERFACE -fsanitize=address
    "$<${kuv_ubsan}:-fsanitize=undefined;-fno-sanitize-recover=undefined>")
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
      if(KUV_MACOS AND root STREQUAL "tests")
        get_property(made DIRECTORY ${PROJECT_SOURCE_DIR}/${dir} PROPERTY BUILDSYSTEM_TARGETS)
        set_property(GLOBAL APPEND PROPERTY KUV_MACOS_TEST_TARGETS ${made})
      endif()
    endforeach()
  endforeach()
endfunction()

# kuv_library(name SOURCES ... [DEPS ...] [ALONE ...]): one subsystem's static,
# position-independent library. Symbols are hidden unless marked KUV_API; every such
# library goes into the shared library whole. The sources are compiled in unity
# batches of KUV_UNITY_BATCH files; ALONE lists the files whose file-local names,
# macros or using-directives would clash with or leak into a batch neighbour's, and
# which are therefore compiled on their own. tools/unitycheck.py lists such leaks.
function(kuv_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;ALONE" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${KUV_UNITY_BATCH})
  _kuv_alone(alone ${A_ALONE})
  if(alone)
    set_source_files_properties(${alone} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endif()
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

# kuv_test_archive(name FROM library DEFINITIONS ...): the library's sources
# built again as an archive with the definitions that switch its test seams
# on (mocks, fault points). Only test programs link it; the shared library,
# the tools and an install never contain it.
function(kuv_test_archive name)
  cmake_parse_arguments(A "" "FROM" "DEFINITIONS" ${ARGN})
  if(NOT KUV_BUILD_TESTS)
    return()
  endif()
  get_target_property(srcs ${A_FROM} SOURCES)
  get_target_property(deps ${A_FROM} LINK_LIBRARIES)
  get_target_property(opts ${A_FROM} COMPILE_OPTIONS)
  add_library(${name} STATIC EXCLUDE_FROM_ALL ${srcs})
  set_target_properties(${name} PROPERTIES
    CXX_VISIBILITY_PRESET hidden C_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  target_compile_definitions(${name} PRIVATE KUV_BUILDING_LIBRARY PUBLIC ${A_DEFINITIONS})
  if(opts)
    target_compile_options(${name} PRIVATE ${opts})
  endif()
  target_link_libraries(${name} PUBLIC ${deps})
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

# kuv_test_options(): test code is compiled without optimisation, which
# halves its compile time; the library under test keeps its own flags. Called
# once before the test folders are added; kuv_test_options_end() restores the
# flags for what comes after (benchmarks, demo).
macro(kuv_test_options)
  get_property(kuv_saved_dir_options DIRECTORY PROPERTY COMPILE_OPTIONS)
  add_compile_options(-O0)
  # GoogleTest and the standard headers the tests use, precompiled once for
  # every test program (they cost more to parse than most test files).
  file(WRITE ${PROJECT_BINARY_DIR}/kuv_test_pch.cpp "int main() { return 0; }\n")
  add_executable(kuv_test_pch ${PROJECT_BINARY_DIR}/kuv_test_pch.cpp)
  set_target_properties(kuv_test_pch PROPERTIES KUV_TEST_CODE ON)
  target_link_libraries(kuv_test_pch PRIVATE kuv_common GTest::gtest)
  target_precompile_headers(kuv_test_pch PRIVATE
    "$<$<COMPILE_LANGUAGE:CXX>:<gtest/gtest.h$<ANGLE-R>>"
    "$<$<COMPILE_LANGUAGE:CXX>:<string$<ANGLE-R>>"
    "$<$<COMPILE_LANGUAGE:CXX>:<vector$<ANGLE-R>>"
    "$<$<COMPILE_LANGUAGE:CXX>:<thread$<ANGLE-R>>"
    "$<$<COMPILE_LANGUAGE:CXX>:<atomic$<ANGLE-R>>"
    "$<$<COMPILE_LANGUAGE:CXX>:<memory$<ANGLE-R>>"
    "$<$<COMPILE_LANGUAGE:CXX>:<fstream$<ANGLE-R>>"
    "$<$<COMPILE_LANGUAGE:CXX>:<filesystem$<ANGLE-R>>"
    "$<$<COMPILE_LANGUAGE:CXX>:<functional$<ANGLE-R>>"
    "$<$<COMPILE_LANGUAGE:CXX>:<map$<ANGLE-R>>"
    "$<$<COMPILE_LANGUAGE:CXX>:<set$<ANGLE-R>>"
    "$<$<COMPILE_LANGUAGE:CXX>:<random$<ANGLE-R>>")
endmacro()
macro(kuv_test_options_end)
  set_property(DIRECTORY PROPERTY COMPILE_OPTIONS "${kuv_saved_dir_options}")
endmacro()

# kuv_test(name SOURCES ... DEPS ...): a GoogleTest program run by CTest.
function(kuv_test name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  set_target_properties(${name} PROPERTIES KUV_TEST_CODE ON)
  target_link_libraries(${name} PRIVATE kuv_common ${A_DEPS} GTest::gtest GTest::gtest_main)
  if(TARGET kuv_test_pch)
    target_precompile_headers(${name} REUSE_FROM kuv_test_pch)
  endif()
  # Export checks open the shared library itself.
  target_compile_definitions(${name} PRIVATE KUV_SHARED_LIBRARY="$<TARGET_FILE:kuvqum20jni>")
  add_dependencies(${name} kuvqum20jni)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
    PROPERTIES ENVIRONMENT "KUV_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  if(A_LABELS)
    kuv_add_labels(${name} ${A_LABELS})
  endif()
endfunction()

# kuv_add_labels(name label...): CTest labels for the tests of a GoogleTest
# program, or of one file of a folder's program (its member name, see
# kuv_test_per_file). The discovery script splits every property value at
# semicolons, so the labels are set afterwards on the tests it found.
function(kuv_add_labels name)
  kuv_test_target(prog ${name})
  if(prog STREQUAL name)
    get_target_property(labels ${prog} KUV_LABELS)
    if(NOT labels)
      set(labels "")
    endif()
    list(APPEND labels ${ARGN})
    list(REMOVE_DUPLICATES labels)
    set_target_properties(${prog} PROPERTIES KUV_LABELS "${labels}")
  else()
    get_property(labels GLOBAL PROPERTY KUV_MEMBER_LABELS_${name})
    list(APPEND labels ${ARGN})
    list(REMOVE_DUPLICATES labels)
    set_property(GLOBAL PROPERTY KUV_MEMBER_LABELS_${name} "${labels}")
    set_property(TARGET ${prog} APPEND PROPERTY KUV_LABELLED_MEMBERS ${name})
  endif()
  # One file per program carries all its labels, rewritten on every call.
  get_target_property(base ${prog} KUV_LABELS)
  if(NOT base)
    set(base "")
  endif()
  get_target_property(members ${prog} KUV_LABELLED_MEMBERS)
  set(body "foreach(t IN LISTS ${prog}_TESTS)\n  set(l \"${base}\")\n")
  if(members)
    list(REMOVE_DUPLICATES members)
    string(APPEND body "  ${KUV_TEST_KEY}\n")
    foreach(m IN LISTS members)
      _kuv_member_condition(cond ${m})
      get_property(ml GLOBAL PROPERTY KUV_MEMBER_LABELS_${m})
      string(APPEND body "  ${cond}\n    list(APPEND l ${ml})\n  endif()\n")
    endforeach()
  endif()
  string(APPEND body "  list(REMOVE_DUPLICATES l)\n  set_tests_properties(\"\${t}\" PROPERTIES LABELS \"\${l}\")\nendforeach()\n")
  foreach(m IN LISTS members)
    get_property(prelude GLOBAL PROPERTY KUV_MEMBER_PRELUDE_${m})
    string(PREPEND body "${prelude}")
  endforeach()
  set(lf ${CMAKE_CURRENT_BINARY_DIR}/${prog}_labels.cmake)
  file(WRITE ${lf} "${body}")
  get_property(included DIRECTORY PROPERTY TEST_INCLUDE_FILES)
  if(NOT lf IN_LIST included)
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${lf})
  endif()
  if("concurrency" IN_LIST ARGN)
    set_property(GLOBAL APPEND PROPERTY KUV_CONCURRENCY_TARGETS ${prog})
  endif()
endfunction()

# kuv_test_target(var name): the program that holds the tests of `name`: the
# folder's program for a member name, else the name itself.
function(kuv_test_target var name)
  get_property(prog GLOBAL PROPERTY KUV_MEMBER_PROGRAM_${name})
  if(NOT prog)
    set(prog ${name})
  endif()
  set(${var} ${prog} PARENT_SCOPE)
endfunction()

# A member's tests are known by their keys "Suite.Test": KUV_TEST_KEY, run
# in CTest's files, makes the key k of a discovered name t, which may carry
# an instantiation prefix ("Prefix/Suite.Test/0") or a type index
# ("Suite/0.Test"). _kuv_member_condition(var member) is the condition on
# k and s (the suite) that picks the member's tests: an if() that the
# caller closes.
set(KUV_TEST_KEY [=[string(REGEX REPLACE "^([A-Za-z0-9_]+/)?([A-Za-z0-9_]+)(/[0-9]+)?\\.([A-Za-z0-9_]+).*$" "\\2.\\4" k "${t}")
  string(REGEX REPLACE "\\..*$" "" s "${k}")]=])
function(_kuv_member_condition var member)
  get_property(keys GLOBAL PROPERTY KUV_MEMBER_KEYS_${member})
  get_property(suites GLOBAL PROPERTY KUV_MEMBER_SUITES_${member})
  # list(FIND) rather than IN_LIST, which CTest's files would need a policy for.
  set(${var} "list(FIND KUV_KEYS_${member} \"\${k}\" ik)\n  list(FIND KUV_SUITES_${member} \"\${s}\" is)\n  if(ik GREATER -1 OR is GREATER -1)" PARENT_SCOPE)
  set_property(GLOBAL PROPERTY KUV_MEMBER_PRELUDE_${member}
    "set(KUV_KEYS_${member} \"${keys}\")\nset(KUV_SUITES_${member} \"${suites}\")\n")
endfunction()

# _kuv_tests_file(name tag body): a file CTest reads after discovery that runs
# `body` (which may use t) for every discovered test of `name`: a program, or
# a member, whose tests are picked out of its folder's program.
function(_kuv_tests_file name tag body)
  kuv_test_target(prog ${name})
  if(prog STREQUAL name)
    set(content "foreach(t IN LISTS ${prog}_TESTS)\n  ${body}\nendforeach()\n")
  else()
    _kuv_member_condition(cond ${name})
    get_property(prelude GLOBAL PROPERTY KUV_MEMBER_PRELUDE_${name})
    set(content "${prelude}foreach(t IN LISTS ${prog}_TESTS)\n  ${KUV_TEST_KEY}\n  ${cond}\n    ${body}\n  endif()\nendforeach()\n")
  endif()
  set(f ${CMAKE_CURRENT_BINARY_DIR}/${name}_${tag}.cmake)
  file(GENERATE OUTPUT ${f} CONTENT "${content}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${f})
endfunction()

# kuv_test_library_path(name dir): the tests of program `name` run with `dir`
# in LD_LIBRARY_PATH, for stand-ins that are loaded by bare name.
function(kuv_test_library_path name dir)
  _kuv_tests_file(${name} libpath
    "set_tests_properties(\"\${t}\" PROPERTIES ENVIRONMENT_MODIFICATION \"LD_LIBRARY_PATH=path_list_prepend:${dir}\")")
endfunction()

# kuv_test_per_file(PREFIX p DEPS ... [LABELS ...] [HELPERS ...] [ALONE ...] [APART ...]): the
# test_*.cpp of the calling folder as one GoogleTest program, compiled in
# small unity batches: one link and one parse of the common headers instead
# of one per file. CTest runs every test in a process of its own, so
# process-wide state of one test never leaks into another. Each file keeps
# its member name p<stem>, which stands for the tests of the suites it
# defines (kuv_add_labels, kuv_needs_kdc, kuv_test_target).
function(kuv_test_per_file)
  cmake_parse_arguments(A "" "PREFIX" "DEPS;LABELS;HELPERS;ALONE;APART" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/test_*.cpp)
  # APART: files that need a process of their own kind (their program's
  # name, a suite name another file uses with another fixture, static
  # set-up) keep a program of their own, named by their member name.
  set(apart)
  foreach(f IN LISTS A_APART)
    get_filename_component(f ${f} ABSOLUTE)
    list(REMOVE_ITEM srcs ${f})
    list(APPEND apart ${f})
  endforeach()
  if(NOT srcs AND NOT apart)
    return()
  endif()
  # ALONE: files whose file-local names clash with another file's; they
  # are compiled on their own, still in the same program.
  _kuv_alone(alone ${A_ALONE})
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR}/tests ${CMAKE_CURRENT_SOURCE_DIR})
  string(MAKE_C_IDENTIFIER "${rel}" id)
  set(helpers ${A_HELPERS})
  if(helpers AND NOT helpers MATCHES "^\\$<TARGET_OBJECTS:")
    # The shared helpers are compiled once, outside the unity batches.
    kuv_test_helpers(helpers ${id}_helpers SOURCES ${A_HELPERS} DEPS ${A_DEPS})
  endif()
  foreach(src IN LISTS apart)
    get_filename_component(stem ${src} NAME_WE)
    kuv_test(${A_PREFIX}${stem} SOURCES ${src} ${helpers} DEPS ${A_DEPS} LABELS ${A_LABELS})
  endforeach()
  if(NOT srcs)
    return()
  endif()
  set(prog ${id}_tests)
  kuv_test(${prog} SOURCES ${srcs} ${helpers} DEPS ${A_DEPS} LABELS ${A_LABELS})
  # Batches of KUV_TEST_UNITY_BATCH files in glob order, named once from the
  # whole folder: a build of some of its files only (ThreadSanitizer) keeps
  # the neighbours every file was compiled with.
  set_target_properties(${prog} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  set(n 0)
  foreach(src IN LISTS srcs)
    if(NOT src IN_LIST alone)
      math(EXPR batch "${n} / ${KUV_TEST_UNITY_BATCH}")
      set_source_files_properties(${src} PROPERTIES UNITY_GROUP ${id}_${batch})
      math(EXPR n "${n} + 1")
    endif()
  endforeach()
  foreach(src IN LISTS srcs)
    get_filename_component(stem ${src} NAME_WE)
    # The keys "Suite.Test" of the file's tests; a suite whose test name is
    # not on the macro's first line stands for all its tests.
    set(head "^[ \t]*(TYPED_)?TEST(_F|_P)?[ \t]*\\([ \t]*([A-Za-z0-9_]+)")
    file(STRINGS ${src} lines REGEX "${head}")
    set(keys)
    set(suites)
    foreach(l IN LISTS lines)
      if(l MATCHES "${head}[ \t]*,[ \t]*([A-Za-z0-9_]+)")
        list(APPEND keys "${CMAKE_MATCH_3}.${CMAKE_MATCH_4}")
      elseif(l MATCHES "${head}")
        list(APPEND suites "${CMAKE_MATCH_3}")
      endif()
    endforeach()
    set_property(GLOBAL PROPERTY KUV_MEMBER_KEYS_${A_PREFIX}${stem} "${keys}")
    set_property(GLOBAL PROPERTY KUV_MEMBER_PROGRAM_${A_PREFIX}${stem} ${prog})
    set_property(GLOBAL PROPERTY KUV_MEMBER_SUITES_${A_PREFIX}${stem} "${suites}")
    set_property(GLOBAL PROPERTY KUV_MEMBER_SOURCE_${A_PREFIX}${stem} ${src})
    set_property(TARGET ${prog} APPEND PROPERTY KUV_MEMBERS ${A_PREFIX}${stem})
  endforeach()
endfunction()

# kuv_test_helpers(var name SOURCES ... DEPS ...): helper sources shared by
# several test programs of a folder, compiled once; var receives what the
# programs list among their sources instead of the helpers.
function(kuv_test_helpers var name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} OBJECT ${A_SOURCES})
  set_target_properties(${name} PROPERTIES KUV_TEST_CODE ON)
  target_link_libraries(${name} PRIVATE kuv_common ${A_DEPS} GTest::gtest)
  set(${var} $<TARGET_OBJECTS:${name}> PARENT_SCOPE)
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
# The interpreter itself, not a version manager's shim in front of it: the
# tests start Python peers about a thousand times, and a shim costs half a
# second of processor time at each start. Test processes find it first on
# their PATH (ctest takes the PATH from the top folder's test file).
execute_process(COMMAND ${Python3_EXECUTABLE} -c "import sys; print(sys.executable)"
  OUTPUT_VARIABLE kuv_python OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE kuv_python_rc)
if(kuv_python_rc EQUAL 0 AND EXISTS "${kuv_python}")
  set(Python3_EXECUTABLE "${kuv_python}")
endif()
function(kuv_test_python_path)
  set(dir ${CMAKE_BINARY_DIR}/test-path)
  file(MAKE_DIRECTORY ${dir})
  file(CREATE_LINK ${Python3_EXECUTABLE} ${dir}/python3 SYMBOLIC)
  set(f ${CMAKE_BINARY_DIR}/kuv_test_path.cmake)
  file(WRITE ${f} "set(ENV{PATH} \"${dir}:\$ENV{PATH}\")\n")
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY TEST_INCLUDE_FILES ${f})
endfunction()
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
    if(NOT TARGET kuv_fuzz_replay)
      # The corpus runner, compiled once for every replay program.
      add_library(kuv_fuzz_replay OBJECT ${PROJECT_SOURCE_DIR}/tests/fuzz/replay.cpp)
      target_link_libraries(kuv_fuzz_replay PRIVATE kuv_common)
    endif()
    add_executable(${name}_replay ${A_SOURCES} $<TARGET_OBJECTS:kuv_fuzz_replay>)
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

# After every folder: the target macos-tests builds the library and the
# programs of the macOS variant's tests, which is all `make test-macos` needs.
function(kuv_define_macos_target)
  if(NOT KUV_MACOS)
    return()
  endif()
  get_property(targets GLOBAL PROPERTY KUV_MACOS_TEST_TARGETS)
  add_custom_target(macos-tests)
  add_dependencies(macos-tests kuvqum20jni ${targets})
endfunction()

# After every folder: the target concurrency-tests builds the programs of the
# tests labelled concurrency (with what they load), which is all the
# ThreadSanitizer run needs.
function(kuv_define_concurrency_target)
  get_property(targets GLOBAL PROPERTY KUV_CONCURRENCY_TARGETS)
  list(REMOVE_DUPLICATES targets)
  if(KUV_SANITIZE STREQUAL "thread")
    # A folder's program holds many files of which often only a few run
    # threads; under ThreadSanitizer it is built from those files alone.
    foreach(t IN LISTS targets)
      get_target_property(base ${t} KUV_LABELS)
      get_target_property(members ${t} KUV_MEMBERS)
      if(NOT members OR "concurrency" IN_LIST base)
        continue()
      endif()
      get_target_property(srcs ${t} SOURCES)
      foreach(m IN LISTS members)
        get_property(ml GLOBAL PROPERTY KUV_MEMBER_LABELS_${m})
        if(NOT "concurrency" IN_LIST ml)
          get_property(src GLOBAL PROPERTY KUV_MEMBER_SOURCE_${m})
          list(REMOVE_ITEM srcs ${src})
        endif()
      endforeach()
      set_property(TARGET ${t} PROPERTY SOURCES ${srcs})
    endforeach()
  endif()
  add_custom_target(concurrency-tests)
  add_dependencies(concurrency-tests kuvqum20jni)
  if(targets)
    add_dependencies(concurrency-tests ${targets})
  endif()
endfunction()
