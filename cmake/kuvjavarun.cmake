# Runs one Java test driver (cmake -P, set up by kuv_java_test): a fresh working
# directory and temporary directory, a JVM with JNI checks, the driver's exit code.
set(args)
set(after_script FALSE)
foreach(i RANGE ${CMAKE_ARGC})
  if(after_script AND DEFINED CMAKE_ARGV${i})
    list(APPEND args "${CMAKE_ARGV${i}}")
  elseif("${CMAKE_ARGV${i}}" STREQUAL "${CMAKE_SCRIPT_MODE_FILE}")
    set(after_script TRUE)
  endif()
endforeach()

file(REMOVE_RECURSE "${KUV_WORKDIR}")
file(MAKE_DIRECTORY "${KUV_WORKDIR}/work" "${KUV_WORKDIR}/tmp")

set(cmd "${KUV_JAVA}" -Xcheck:jni -Xmx256m
  "-Djava.library.path=${KUV_LIBDIR}" "-Djava.io.tmpdir=${KUV_WORKDIR}/tmp"
  -cp "${KUV_CLASSPATH}" "${KUV_CLASS}" ${args})
if(KUV_PRELOAD)
  set(cmd "${CMAKE_COMMAND}" -E env "LD_PRELOAD=${KUV_PRELOAD}"
    "ASAN_OPTIONS=detect_leaks=0:handle_segv=0:allow_user_segv_handler=1:$ENV{ASAN_OPTIONS}"
    ${cmd})
endif()

execute_process(COMMAND ${cmd}
  WORKING_DIRECTORY "${KUV_WORKDIR}/work"
  RESULT_VARIABLE rc
  OUTPUT_VARIABLE out ERROR_VARIABLE out
  ECHO_OUTPUT_VARIABLE ECHO_ERROR_VARIABLE)

if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${KUV_CLASS} failed (${rc}); its directories are kept in ${KUV_WORKDIR}")
endif()
if(out MATCHES "(WARNING|FATAL ERROR) in native method")
  message(FATAL_ERROR "${KUV_CLASS}: the JVM's JNI checks complained")
endif()
file(REMOVE_RECURSE "${KUV_WORKDIR}")
