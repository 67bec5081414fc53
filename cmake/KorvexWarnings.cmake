# Warnings for our own code: every target of ours calls korvex_warnings(target).
function(korvex_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror
    $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor>)
endfunction()

# A static library of one source area: korvex_area(<name> SOURCES ... DEPS ...)
function(korvex_area name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(korvex_${name} STATIC ${A_SOURCES})
  target_include_directories(korvex_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/include)
  set_target_properties(korvex_${name} PROPERTIES CXX_VISIBILITY_PRESET hidden C_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  if(A_DEPS)
    target_link_libraries(korvex_${name} PUBLIC ${A_DEPS})
  endif()
  korvex_warnings(korvex_${name})
endfunction()
