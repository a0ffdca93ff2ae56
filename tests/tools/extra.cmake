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
