# Checks of the shared library as a host sees it. Included from
# tests/CMakeLists.txt, so paths are relative to this folder.
set(BEK_ENGINE_TEST_DIR ${CMAKE_CURRENT_LIST_DIR})

# Only the exported surface may be visible in libBEKObj.so.
add_test(NAME engine_exported_symbols
  COMMAND ${CMAKE_COMMAND} -DLIB=$<TARGET_FILE:BEKObj> -DNM=${CMAKE_NM}
          -P ${BEK_ENGINE_TEST_DIR}/check_exports.cmake)
set_tests_properties(engine_exported_symbols PROPERTIES LABELS engine)

# A host that knows nothing but the public header and loads the library at
# run time, as the automation server does.
add_executable(bek_dlopen_host ${BEK_ENGINE_TEST_DIR}/dlopen_host.cc)
target_compile_features(bek_dlopen_host PRIVATE cxx_std_20)
target_compile_options(bek_dlopen_host PRIVATE ${BEK_WARNINGS})
target_include_directories(bek_dlopen_host PRIVATE ${PROJECT_SOURCE_DIR}/include)
target_link_libraries(bek_dlopen_host PRIVATE ${CMAKE_DL_LIBS})
add_dependencies(bek_dlopen_host BEKObj)
add_test(NAME engine_dlopen_host
  COMMAND bek_dlopen_host $<TARGET_FILE:BEKObj>)
set_tests_properties(engine_dlopen_host PROPERTIES LABELS engine)

# A host linked against the shared library: the facade class and the error
# type must be usable across the boundary.
add_executable(bek_linked_host ${BEK_ENGINE_TEST_DIR}/linked_host.cc)
target_compile_options(bek_linked_host PRIVATE ${BEK_WARNINGS})
target_link_libraries(bek_linked_host PRIVATE BEKObj::BEKObj)
add_test(NAME engine_linked_host COMMAND bek_linked_host)
set_tests_properties(engine_linked_host PROPERTIES LABELS engine)

# The shipped example settings file, read by the settings tests.
target_compile_definitions(bek_engine_tests PRIVATE
  BEK_EXAMPLE_SETTINGS="${PROJECT_SOURCE_DIR}/docs/bekobj.toml")
