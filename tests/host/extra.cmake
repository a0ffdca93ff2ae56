# The automation host's tests: bekobj-host as a child process on a private
# dbus-daemon, clients on sdbus-c++, the reference back-end in the test
# process. Without the host (no tools, or no sdbus-c++) they are left out.
file(GLOB BEK_HOST_TEST_SOURCES CONFIGURE_DEPENDS
     ${CMAKE_CURRENT_SOURCE_DIR}/host/*_test.cc)
if(TARGET bek_host_tests)
  if(TARGET bekobj-host AND TARGET bek_server_lib)
    # Debian's interpreter, where python3-jeepney is installed (not one that
    # happens to come first on PATH).
    find_program(BEK_SYSTEM_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH
                 REQUIRED)
    find_package(sdbus-c++ 1.2 REQUIRED)
    target_sources(bek_host_tests PRIVATE
                   ${CMAKE_CURRENT_SOURCE_DIR}/host/host_test_env.cc)
    target_link_libraries(bek_host_tests PRIVATE bek_server_lib
                          SDBusCpp::sdbus-c++)
    target_compile_definitions(bek_host_tests PRIVATE
      BEKOBJ_HOST_PROGRAM="$<TARGET_FILE:bekobj-host>"
      BEKOBJ_HOST_EXAMPLE_CLIENT="${PROJECT_SOURCE_DIR}/tools/bekobj-host/examples/bekobj_client.py"
      BEKOBJ_HOST_POLICY_FILE="${PROJECT_SOURCE_DIR}/tools/bekobj-host/BEKObj.Application.conf"
      BEKOBJ_HOST_PYTHON="${BEK_SYSTEM_PYTHON3}"
      BEKOBJ_ENGINE_LIBRARY="$<TARGET_FILE:BEKObj>"
      BEKOBJ_ENGINE_SONAME="$<TARGET_SONAME_FILE_NAME:BEKObj>")
    add_dependencies(bek_host_tests bekobj-host)
    # `bek stats` against the host.
    if(TARGET bek)
      target_compile_definitions(bek_host_tests PRIVATE
        BEK_CLI_PROGRAM="$<TARGET_FILE:bek>")
      add_dependencies(bek_host_tests bek)
    endif()
    if(TARGET bekobj_host_metrics)
      target_link_libraries(bek_host_tests PRIVATE bekobj_host_metrics)
      target_sources(bek_host_tests PRIVATE
        ${PROJECT_SOURCE_DIR}/tools/bekobj-host/metrics_address.cc)
    else()
      set_source_files_properties(
        ${CMAKE_CURRENT_SOURCE_DIR}/host/metrics_text_test.cc
        PROPERTIES HEADER_FILE_ONLY ON)
    endif()
  else()
    set_source_files_properties(${BEK_HOST_TEST_SOURCES}
                                PROPERTIES HEADER_FILE_ONLY ON)
  endif()
endif()
