# kuv_tls_tests(program fixture): every test of the GoogleTest program runs
# with real TLS over the crypto stand-in: the stand-in's certificates and PSEs
# are made (by its fixture script) in a folder named after the fixture before
# the tests and removed after them, the tests get that folder as VELMORDIR and
# the stand-in on their library path.
function(kuv_tls_tests program fixture)
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/${fixture})
  add_test(NAME ${fixture}.setup COMMAND sh ${PROJECT_SOURCE_DIR}/tests/platform/kuvcrypto/mkpse.sh ${dir})
  set_tests_properties(${fixture}.setup PROPERTIES FIXTURES_SETUP ${fixture})
  add_test(NAME ${fixture}.cleanup COMMAND ${CMAKE_COMMAND} -E rm -rf ${dir})
  set_tests_properties(${fixture}.cleanup PROPERTIES FIXTURES_CLEANUP ${fixture})
  add_dependencies(${program} kuvcrypto)
  # The discovered tests get their properties after discovery (as labels do).
  set(lf ${CMAKE_CURRENT_BINARY_DIR}/${program}_tls.cmake)
  file(GENERATE OUTPUT ${lf} CONTENT "foreach(t IN LISTS ${program}_TESTS)
  set_tests_properties(\"\${t}\" PROPERTIES FIXTURES_REQUIRED ${fixture} ENVIRONMENT_MODIFICATION \"VELMORDIR=set:${dir};LD_LIBRARY_PATH=path_list_prepend:$<TARGET_FILE_DIR:kuvcrypto>\")
endforeach()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${lf})
endfunction()
