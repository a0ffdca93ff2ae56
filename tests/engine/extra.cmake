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

# Hosts that use only the plain C entry points, each against a bek-server of
# its own: a C program that loads the library with dlopen, and the Python
# example of docs/ (ctypes). Python cannot load a library built with a
# sanitizer runtime it does not carry, so the example runs in plain builds.
if(TARGET bek-server)
  set(BEK_WITH_SERVER ${PROJECT_SOURCE_DIR}/tests/support/with-bek-server)
  add_executable(bek_c_host ${BEK_ENGINE_TEST_DIR}/c_host.c)
  set_target_properties(bek_c_host PROPERTIES
    C_STANDARD 11 C_STANDARD_REQUIRED ON C_EXTENSIONS OFF)
  target_compile_definitions(bek_c_host PRIVATE _POSIX_C_SOURCE=200809L)
  target_compile_options(bek_c_host PRIVATE ${BEK_WARNINGS})
  target_include_directories(bek_c_host PRIVATE ${PROJECT_SOURCE_DIR}/include)
  target_link_libraries(bek_c_host PRIVATE ${CMAKE_DL_LIBS} Threads::Threads)
  add_dependencies(bek_c_host BEKObj bek-server)
  add_test(NAME engine_c_host
    COMMAND ${BEK_WITH_SERVER} $<TARGET_FILE:bek-server>
            $<TARGET_FILE:bek_c_host> $<TARGET_FILE:BEKObj> @ADDRESS@)
  set_tests_properties(engine_c_host PROPERTIES LABELS engine
    ENVIRONMENT "no_proxy=*")

  if(NOT CMAKE_CXX_FLAGS MATCHES "-fsanitize")
    find_program(BEK_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH)
    if(BEK_PYTHON3)
      add_test(NAME docs_ctypes_example
        COMMAND ${BEK_WITH_SERVER}
          --expect "queued: cmd 1 cookie 1 result 0, 18 bytes, server status 0000"
          --expect "sync: result 0, 18 bytes"
          $<TARGET_FILE:bek-server>
          ${BEK_PYTHON3} ${PROJECT_SOURCE_DIR}/docs/bekobj_ctypes.py
          @ADDRESS@ bek --library $<TARGET_FILE:BEKObj>)
      set_tests_properties(docs_ctypes_example PROPERTIES LABELS engine
        ENVIRONMENT "no_proxy=*")
    endif()
  endif()
endif()
