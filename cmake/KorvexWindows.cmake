# Windows builds: the stack alignment of 32-bit callers, and the version resource every shipped
# DLL and program carries.

# 32-bit Windows callers built by Microsoft's compiler (and many others) keep the stack aligned
# to 4 bytes only, where GCC assumes 16: SSE code on the stack (the SIMD hashes) then faults
# inside an export. Every function that needs more alignment realigns its own frame.
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  add_compile_options(-mincoming-stack-boundary=2)
endif()

# The copyright line of the licence, so the resource and the licence never disagree.
file(STRINGS ${CMAKE_SOURCE_DIR}/LICENSE KORVEX_RC_COPYRIGHT REGEX "^Copyright " LIMIT_COUNT 1)
if(NOT KORVEX_RC_COPYRIGHT)
  message(FATAL_ERROR "LICENSE has no Copyright line")
endif()
set(KORVEX_RC_COPYRIGHT "${KORVEX_RC_COPYRIGHT}. MIT licence.")

# korvex_version_resource(<target> <description>): a VERSIONINFO resource with the project's
# version, product and company names, the licence's copyright and `description`.
function(korvex_version_resource target description)
  get_target_property(type ${target} TYPE)
  get_target_property(name ${target} OUTPUT_NAME)
  if(NOT name)
    set(name ${target})
  endif()
  get_target_property(prefix ${target} PREFIX)
  if(NOT prefix)
    set(prefix "")
  endif()
  if(type STREQUAL "EXECUTABLE")
    set(KORVEX_RC_TYPE VFT_APP)
    set(KORVEX_RC_FILE "${name}.exe")
  else()
    set(KORVEX_RC_TYPE VFT_DLL)
    set(KORVEX_RC_FILE "${prefix}${name}.dll")
  endif()
  set(KORVEX_RC_NAME "${prefix}${name}")
  set(KORVEX_RC_DESCRIPTION "${description}")
  set(patch 0)
  if(PROJECT_VERSION_PATCH)
    set(patch ${PROJECT_VERSION_PATCH})
  endif()
  set(KORVEX_RC_VERSION "${PROJECT_VERSION_MAJOR},${PROJECT_VERSION_MINOR},${patch},0")
  configure_file(${CMAKE_SOURCE_DIR}/cmake/korvex_version.rc.in ${CMAKE_CURRENT_BINARY_DIR}/${target}_version.rc @ONLY)
  target_sources(${target} PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/${target}_version.rc)
endfunction()
