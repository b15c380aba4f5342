# Java side of the build: the classes whose natives the library implements, and
# test drivers, each run by CTest in a JVM of its own.
include_guard(DIRECTORY)

find_package(Java 11 REQUIRED COMPONENTS Runtime Development)
include(UseJava)

# The JNI headers of the same JDK as javac (the library never links libjvm).
if(NOT JAVA_HOME AND NOT DEFINED ENV{JAVA_HOME})
  get_filename_component(javac_real ${Java_JAVAC_EXECUTABLE} REALPATH)
  get_filename_component(JAVA_HOME ${javac_real}/../.. ABSOLUTE)
endif()
find_package(JNI REQUIRED OPTIONAL_COMPONENTS JVM)

set(KUV_JAVA_SOURCE_DIR ${PROJECT_SOURCE_DIR}/java/src)
set(KUV_JAVA_RUNNER ${CMAKE_CURRENT_LIST_DIR}/kuvjavarun.cmake)

# A JVM cannot start an address-sanitized library unless the sanitizer runtime
# comes first; the JVM's own signal use and never-freed memory must be let be.
# The C++ runtime comes right after it: the sanitizer finds the real
# __cxa_throw only in a library loaded at start, and the java launcher has none.
set(KUV_JAVA_PRELOAD "")
if(KUV_SANITIZE STREQUAL "address")
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libasan.so
    OUTPUT_VARIABLE asan_runtime OUTPUT_STRIP_TRAILING_WHITESPACE)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libstdc++.so
    OUTPUT_VARIABLE cxx_runtime OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(KUV_JAVA_PRELOAD "${asan_runtime}:${cxx_runtime}")
endif()

function(kuv_java_compile_flags out)
  set(${out} -encoding UTF-8 -Xlint:all PARENT_SCOPE)
endfunction()

# kuv_java_classes(): the jar of the library's Java classes, target kuv_java_classes
# (java/src/main/java). Any folder that needs it may call this; it is made once.
function(kuv_java_classes)
  if(TARGET kuv_java_classes)
    return()
  endif()
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${KUV_JAVA_SOURCE_DIR}/main/java/*.java)
  kuv_java_compile_flags(CMAKE_JAVA_COMPILE_FLAGS)
  add_jar(kuv_java_classes SOURCES ${sources} OUTPUT_DIR ${PROJECT_BINARY_DIR}/java)
endfunction()

# kuv_java_jar(target SOURCES ...): a jar of Java programs built against the
# library's classes (test drivers get the test support classes added).
function(kuv_java_jar target)
  cmake_parse_arguments(A "TEST" "" "SOURCES" ${ARGN})
  kuv_java_classes()
  set(sources ${A_SOURCES})
  if(A_TEST)
    file(GLOB support CONFIGURE_DEPENDS ${KUV_JAVA_SOURCE_DIR}/test/java/com/kuv/qum/jni/support/*.java)
    list(APPEND sources ${support})
  endif()
  kuv_java_compile_flags(CMAKE_JAVA_COMPILE_FLAGS)
  add_jar(${target} SOURCES ${sources} INCLUDE_JARS kuv_java_classes)
endfunction()

# kuv_java_test(name CLASS main-class JAR jar-target [ARGS ...] [ENV VAR=value ...] [LABELS ...]):
# runs the class's main in its own JVM (-Xcheck:jni, the built library on
# java.library.path) in a fresh working directory; a non-zero exit or a JNI check
# warning fails the test.
function(kuv_java_test name)
  cmake_parse_arguments(A "" "CLASS;JAR;TIMEOUT" "ARGS;ENV;LABELS" ${ARGN})
  if(KUV_SANITIZE STREQUAL "thread")
    # A JVM does not run under the thread sanitizer.
    return()
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  add_test(NAME ${name}
    COMMAND ${CMAKE_COMMAND}
      -DKUV_JAVA=${Java_JAVA_EXECUTABLE}
      "-DKUV_CLASSPATH=$<TARGET_PROPERTY:${A_JAR},JAR_FILE>:$<TARGET_PROPERTY:kuv_java_classes,JAR_FILE>"
      -DKUV_LIBDIR=${PROJECT_BINARY_DIR}/lib
      -DKUV_CLASS=${A_CLASS}
      -DKUV_WORKDIR=${CMAKE_CURRENT_BINARY_DIR}/java-work/${name}
      -DKUV_PRELOAD=${KUV_JAVA_PRELOAD}
      -P ${KUV_JAVA_RUNNER} ${A_ARGS})
  set_tests_properties(${name} PROPERTIES
    ENVIRONMENT "LC_ALL=C;KUV_SOURCE_DIR=${PROJECT_SOURCE_DIR};${A_ENV}"
    LABELS "java;${A_LABELS}"
    TIMEOUT ${A_TIMEOUT})
endfunction()
