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

# The machine's own settings file, read before KORVEX_SETTINGS. Its path is compiled in: the
# installed file of this prefix (/etc/korvex/korvex.conf when the system folder is /etc, as in
# the Debian build; /usr/local/etc/... for a default build, where it is normally absent).
# Windows has none: it cannot tell there who wrote a file (see config_file_win32.cpp), and a
# file every user's programs trust must not be one any user may have made.
include(GNUInstallDirs)
if(WIN32)
  set(korvex_system_settings_default "")
else()
  set(korvex_system_settings_default "${CMAKE_INSTALL_FULL_SYSCONFDIR}/korvex/korvex.conf")
endif()
set(KORVEX_SYSTEM_SETTINGS "${korvex_system_settings_default}"
    CACHE STRING "System-wide settings file read before KORVEX_SETTINGS (empty: none)")
if(WIN32 AND KORVEX_SYSTEM_SETTINGS)
  message(FATAL_ERROR "KORVEX_SYSTEM_SETTINGS: Windows builds have no system-wide settings file")
endif()
if(KORVEX_SYSTEM_SETTINGS MATCHES "[\"\\\\]")
  message(FATAL_ERROR "KORVEX_SYSTEM_SETTINGS must not hold a quote or a backslash")
endif()

# Installed builds (the Debian packages) put a trace that has no folder set in the user's own
# state folder (/var/log/korvex for root), never beside the program in /usr/bin. Development
# builds and the Windows DLL keep the folder beside the program.
option(KORVEX_INSTALLED_TRACE "A trace without a folder goes to the user's own folder, not beside the program" OFF)
if(WIN32 AND KORVEX_INSTALLED_TRACE)
  message(FATAL_ERROR "KORVEX_INSTALLED_TRACE is for Linux installs; the Windows DLL traces beside the program")
endif()
