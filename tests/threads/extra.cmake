# With clang, the thread-safety analysis must reject an unguarded read of a
# GUARDED_BY field (see thread_safety_violation.cc). GCC has no such
# analysis; there the check is left out.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  add_test(NAME threads_analysis_rejects_unguarded_read
    COMMAND ${CMAKE_CXX_COMPILER} -std=c++20 -fsyntax-only -Wthread-safety
            -Werror -I${PROJECT_SOURCE_DIR}/src
            ${CMAKE_CURRENT_LIST_DIR}/thread_safety_violation.cc)
  set_tests_properties(threads_analysis_rejects_unguarded_read PROPERTIES
    LABELS threads
    PASS_REGULAR_EXPRESSION "reading variable 'value' requires holding mutex 'counter.lock'")
endif()
