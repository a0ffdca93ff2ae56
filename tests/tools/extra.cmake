# The reference back-end's tests (bek_server*_test.cc) link its library and
# talk to it through the HTTP library's client. Without the tools they are
# left out of the build.
file(GLOB BEK_SERVER_TEST_SOURCES CONFIGURE_DEPENDS
     ${CMAKE_CURRENT_SOURCE_DIR}/tools/bek_server*_test.cc)
if(TARGET bek_tools_tests AND BEK_SERVER_TEST_SOURCES)
  if(TARGET bek_server_lib)
    target_link_libraries(bek_tools_tests PRIVATE bek_server_lib
                          PkgConfig::CPP_HTTPLIB)
    target_compile_definitions(bek_tools_tests PRIVATE
      BEK_SERVER_SAMPLE_DATA_FILE="${PROJECT_SOURCE_DIR}/tools/bek-server/sample-data.txt"
      BEK_SERVER_PROGRAM="$<TARGET_FILE:bek-server>")
    add_dependencies(bek_tools_tests bek-server)
  else()
    set_source_files_properties(${BEK_SERVER_TEST_SOURCES}
                                PROPERTIES HEADER_FILE_ONLY ON)
  endif()
endif()

# The command-line host's tests (bek_cli*_test.cc): unit tests of its own
# parsing and formatting library, and tests that run the bek program as a
# process (its path comes in as BEK_CLI_PROGRAM), some of them against a
# back-end in the test process.
file(GLOB BEK_CLI_TEST_SOURCES CONFIGURE_DEPENDS
     ${CMAKE_CURRENT_SOURCE_DIR}/tools/bek_cli*_test.cc)
if(TARGET bek_tools_tests AND BEK_CLI_TEST_SOURCES)
  if(TARGET bek AND TARGET bek_server_lib)
    target_link_libraries(bek_tools_tests PRIVATE bek_cli_format
                          bek_server_lib)
    target_compile_definitions(bek_tools_tests PRIVATE
      BEK_CLI_PROGRAM="$<TARGET_FILE:bek>")
    add_dependencies(bek_tools_tests bek)
  else()
    set_source_files_properties(${BEK_CLI_TEST_SOURCES}
                                PROPERTIES HEADER_FILE_ONLY ON)
  endif()
endif()
