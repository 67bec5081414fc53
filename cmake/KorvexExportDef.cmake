# Writes the DLL's module definition files from the undefined symbols of the export-reference
# object (src/api/export_refs.cpp), in the order of the export list:
#   DEF       for GNU ld and dlltool, and shipped: on 32-bit Windows each line is
#             "SKF_EnumDev@12 == SKF_EnumDev", the decorated name a caller links against and
#             the undecorated name the DLL exports, so the import library carries both;
#   MSVC_DEF  for llvm-dlltool -k, which takes the decorated names alone and strips the
#             decoration from the name it imports (the same lines on 64-bit Windows).
# cmake -DNM=... -DOBJECT=... -DDLL=libKorvexSKF.dll -DDEF=... -DMSVC_DEF=... -P KorvexExportDef.cmake
execute_process(COMMAND ${NM} -p -u ${OBJECT} OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${OBJECT}")
endif()
string(REGEX MATCHALL "[_A-Za-z0-9@]*SKF_[A-Za-z0-9_]+(@[0-9]+)?" names "${symbols}")
list(LENGTH names count)
if(count EQUAL 0)
  message(FATAL_ERROR "no SKF_ references in ${OBJECT}")
endif()
set(head "; ${DLL}: the ${count} exports, written by the build from the public header.\nLIBRARY \"${DLL}\"\nEXPORTS\n")
set(gnu "${head}")
set(msvc "${head}")
foreach(symbol IN LISTS names)
  # 32-bit names carry the leading underscore of C symbols there; 64-bit names carry none.
  string(REGEX REPLACE "^_(SKF_)" "\\1" linked "${symbol}")
  string(REGEX REPLACE "@[0-9]+$" "" exported "${linked}")
  if(linked STREQUAL exported)
    string(APPEND gnu "  ${exported}\n")
  else()
    string(APPEND gnu "  ${linked} == ${exported}\n")
  endif()
  string(APPEND msvc "  ${linked}\n")
endforeach()
file(WRITE ${DEF} "${gnu}")
file(WRITE ${MSVC_DEF} "${msvc}")
