# The test realm: a KDC of our own on 127.0.0.1 (tests/peers/kdc/kdc.py).
# kuv_needs_kdc(name...) makes tests need it: CTest starts the realm before
# the first of them and stops it after the last, also when tests fail, and
# gives each of them the realm's settings, so that nothing of the machine's
# own Kerberos configuration is used. A name is a test, a target of kuv_test
# whose discovered tests all need it, or a member name of kuv_test_per_file.
# The settings are set on every include (each folder has its own variable
# scope); the functions are defined once.
set(KUV_KDC_DIR ${PROJECT_BINARY_DIR}/testrealm)
set(KUV_KDC_REALM KUV.TEST)
set(KUV_KDC_ENV
  KRB5_CONFIG=${KUV_KDC_DIR}/krb5.conf
  KRB5_KDC_PROFILE=${KUV_KDC_DIR}/kdc.conf
  KRB5CCNAME=FILE:${KUV_KDC_DIR}/ccache
  KRB5_KTNAME=FILE:${KUV_KDC_DIR}/host.keytab
  KRB5_CLIENT_KTNAME=FILE:${KUV_KDC_DIR}/user.keytab
  KRB5RCACHETYPE=none
  KUV_KDC_DIR=${KUV_KDC_DIR}
  KUV_KDC_REALM=${KUV_KDC_REALM}
  KUV_KDC_USER=user@${KUV_KDC_REALM}
  KUV_KDC_SERVICE=host/localhost@${KUV_KDC_REALM})
include_guard(GLOBAL)

function(_kuv_kdc_fixture)
  get_property(done GLOBAL PROPERTY KUV_KDC_FIXTURE)
  if(done)
    return()
  endif()
  set_property(GLOBAL PROPERTY KUV_KDC_FIXTURE ON)
  set(script ${PROJECT_SOURCE_DIR}/tests/peers/kdc/kdc.py)
  add_test(NAME kdc.start COMMAND ${Python3_EXECUTABLE} ${script} start ${KUV_KDC_DIR})
  add_test(NAME kdc.stop COMMAND ${Python3_EXECUTABLE} ${script} stop ${KUV_KDC_DIR})
  set_tests_properties(kdc.start PROPERTIES FIXTURES_SETUP kdc TIMEOUT 180 ENVIRONMENT "${KUV_KDC_ENV}")
  set_tests_properties(kdc.stop PROPERTIES FIXTURES_CLEANUP kdc TIMEOUT 60)
endfunction()

function(kuv_needs_kdc)
  _kuv_kdc_fixture()
  set(mods)
  foreach(e IN LISTS KUV_KDC_ENV)
    string(REPLACE "=" "=set:" m "${e}")
    list(APPEND mods "${m}")
  endforeach()
  foreach(name IN LISTS ARGN)
    kuv_test_target(prog ${name})
    if(TEST ${name})
      set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED kdc ENVIRONMENT_MODIFICATION "${mods}")
    elseif(TARGET ${prog})
      # Tests discovered when CTest runs get the properties from a file that
      # CTest reads after the discovery's own.
      _kuv_tests_file(${name} kdc
        "set_tests_properties(\"\${t}\" PROPERTIES FIXTURES_REQUIRED kdc ENVIRONMENT_MODIFICATION \"${mods}\")")
    else()
      message(FATAL_ERROR "kuv_needs_kdc: ${name} is neither a test nor a target")
    endif()
  endforeach()
endfunction()
