# Compiles the settings file into the build as the library's built-in defaults. The values
# never appear in the sources: the build writes them into a generated header.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${KORVEX_SETTINGS_FILE})
file(READ ${KORVEX_SETTINGS_FILE} KORVEX_SETTINGS_TEXT)
if(KORVEX_SETTINGS_TEXT MATCHES "\\)KXSETTINGS")
  message(FATAL_ERROR "settings file ${KORVEX_SETTINGS_FILE} contains a reserved delimiter")
endif()
set(KORVEX_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
configure_file(${CMAKE_SOURCE_DIR}/cmake/builtin_settings.inc.in
  ${KORVEX_GENERATED_DIR}/korvex/builtin_settings.inc @ONLY)
