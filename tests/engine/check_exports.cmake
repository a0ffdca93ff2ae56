# Fails when libBEKObj.so shows a dynamic symbol beyond the exported surface,
# or lacks one of the exported functions.
#   cmake -DLIB=<path to libBEKObj.so> -DNM=<nm> -P check_exports.cmake
cmake_policy(SET CMP0057 NEW)  # if(IN_LIST)
if(NOT LIB OR NOT NM)
  message(FATAL_ERROR "usage: cmake -DLIB=... -DNM=... -P check_exports.cmake")
endif()
execute_process(COMMAND ${NM} -D --defined-only -C ${LIB}
  OUTPUT_VARIABLE listing RESULT_VARIABLE status ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "nm failed (${status}): ${errors}")
endif()

set(functions BEKInit BEKProcessCmdLine BEKRegisterClassFactory BEKInitData
    BEKConnect BEKDisConnect BEKServerOK BEKSetServerTime BEKGetLockCount
    BEKFiniData BEKFini BEKFreeData BEKGetRegistryScript BEKGetLogDirectory
    BEKGetSettings
    BEKGetStatistics
    # Plain C entry points.
    BEKExecReq BEKGetData BEKCancel BEKReleaseReq BEKNewCookie
    BEKAddNotifyCallback BEKRemoveNotifyCallback)
list(JOIN functions "|" function_alternatives)
set(allowed
  "^(${function_alternatives})$"
  "^CApplication2::"
  "^BEKError::"
  "^(typeinfo|typeinfo name|vtable) for (CApplication2|BEKError)$")

string(REPLACE "\n" ";" lines "${listing}")
set(found)
set(unexpected)
foreach(line IN LISTS lines)
  if(line STREQUAL "")
    continue()
  endif()
  # "<address> <type> <demangled name>"; the address may be blank.
  if(NOT line MATCHES "^[0-9A-Fa-f]* *[A-Za-z] (.+)$")
    list(APPEND unexpected "unparsed: ${line}")
    continue()
  endif()
  set(name "${CMAKE_MATCH_1}")
  set(ok FALSE)
  foreach(pattern IN LISTS allowed)
    if(name MATCHES "${pattern}")
      set(ok TRUE)
    endif()
  endforeach()
  if(ok)
    list(APPEND found "${name}")
  else()
    list(APPEND unexpected "${name}")
  endif()
endforeach()

set(missing)
foreach(fn IN LISTS functions)
  if(NOT fn IN_LIST found)
    list(APPEND missing ${fn})
  endif()
endforeach()
foreach(required "CApplication2::m_clsID" "vtable for CApplication2"
                 "typeinfo for BEKError")
  if(NOT required IN_LIST found)
    list(APPEND missing "${required}")
  endif()
endforeach()

if(unexpected OR missing)
  list(JOIN unexpected "\n  " unexpected_text)
  list(JOIN missing "\n  " missing_text)
  message(FATAL_ERROR
    "libBEKObj.so exports beyond its surface:\n  ${unexpected_text}\n"
    "missing from its surface:\n  ${missing_text}")
endif()
list(LENGTH found count)
message(STATUS "${count} exported symbols, all part of the surface")
