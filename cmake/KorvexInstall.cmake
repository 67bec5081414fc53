# Installation: the library and its header, skftool with the virtual key it manages, a
# pkg-config file (korvex-skf), a CMake package (find_package(KorvexSKF) gives KorvexSKF::skf),
# the udev rule and skftool's man page. cpack makes a Debian package on Linux and a zip of the
# DLLs, their import libraries, the header and skftool.exe on Windows.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set_target_properties(KorvexSKF PROPERTIES EXPORT_NAME skf)
target_include_directories(KorvexSKF INTERFACE $<BUILD_INTERFACE:${CMAKE_SOURCE_DIR}/include>
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
install(TARGETS KorvexSKF EXPORT KorvexSKFTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_SOURCE_DIR}/include/korvex/skf.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/korvex)

set(korvex_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/KorvexSKF)
install(EXPORT KorvexSKFTargets NAMESPACE KorvexSKF:: DESTINATION ${korvex_cmake_dir})
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/KorvexSKFConfig.cmake.in
  ${CMAKE_BINARY_DIR}/KorvexSKFConfig.cmake INSTALL_DESTINATION ${korvex_cmake_dir})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/KorvexSKFConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/KorvexSKFConfig.cmake ${CMAKE_BINARY_DIR}/KorvexSKFConfigVersion.cmake
  DESTINATION ${korvex_cmake_dir})

if(NOT KORVEX_WIN32)
  # The pkg-config file finds its prefix from where it lies, so the tree can be moved.
  file(RELATIVE_PATH KORVEX_PC_TO_PREFIX ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
  string(REGEX REPLACE "/$" "" KORVEX_PC_TO_PREFIX "${KORVEX_PC_TO_PREFIX}")
  configure_file(${CMAKE_SOURCE_DIR}/cmake/korvex-skf.pc.in ${CMAKE_BINARY_DIR}/korvex-skf.pc @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/korvex-skf.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
  if(TARGET skftool)
    install(TARGETS skftool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    install(FILES ${CMAKE_SOURCE_DIR}/tools/skftool/skftool.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
    install(FILES ${CMAKE_SOURCE_DIR}/tools/skftool/skftool.bash-completion
      DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME skftool)
  endif()
  # The library loads the virtual key from its own folder (development keys only).
  if(TARGET KorvexVKey)
    install(TARGETS KorvexVKey LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
  endif()
  install(FILES ${CMAKE_SOURCE_DIR}/config/70-korvex-keys.rules DESTINATION lib/udev/rules.d)
  install(FILES ${CMAKE_SOURCE_DIR}/config/korvex-tmpfiles.conf DESTINATION lib/tmpfiles.d RENAME korvex.conf)
  # The system-wide settings (trace off). A relative folder keeps `cmake --install --prefix DIR`
  # inside DIR; the Debian build gives /etc. The library reads KORVEX_SYSTEM_SETTINGS, the same
  # file when the build's prefix is the install's.
  install(FILES ${CMAKE_SOURCE_DIR}/config/korvex.conf DESTINATION ${CMAKE_INSTALL_SYSCONFDIR}/korvex)
endif()

if(KORVEX_WIN32)
  # The zip also holds what a Windows developer links and reads: the .def, the import library
  # for Microsoft's linker, skftool.exe, the README and the licence.
  install(FILES ${CMAKE_BINARY_DIR}/lib/libKorvexSKF.def DESTINATION ${CMAKE_INSTALL_LIBDIR})
  if(KORVEX_MSVC_LIB)
    install(FILES ${KORVEX_MSVC_LIB} DESTINATION ${CMAKE_INSTALL_LIBDIR})
  endif()
  if(TARGET skftool)
    install(TARGETS skftool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
  install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/LICENSE DESTINATION .)
endif()

# The PKCS#11 module, its header of mechanisms and, on Linux, its p11-kit module file.
if(TARGET KorvexP11)
  install(TARGETS KorvexP11
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${CMAKE_SOURCE_DIR}/include/korvex/p11.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/korvex)
  if(NOT KORVEX_WIN32)
    find_package(PkgConfig QUIET)
    set(KORVEX_P11KIT_MODULES "")
    set(KORVEX_P11KIT_PREFIX "")
    if(PKG_CONFIG_FOUND)
      pkg_get_variable(KORVEX_P11KIT_MODULES p11-kit-1 p11_module_configs)
      pkg_get_variable(KORVEX_P11KIT_PREFIX p11-kit-1 prefix)
    endif()
    configure_file(${CMAKE_SOURCE_DIR}/cmake/korvex_p11_module.cmake.in ${CMAKE_BINARY_DIR}/korvex_p11_module.cmake @ONLY)
    install(SCRIPT ${CMAKE_BINARY_DIR}/korvex_p11_module.cmake)
  endif()
endif()

set(CPACK_PACKAGE_NAME libkorvexskf)
set(CPACK_PACKAGE_VENDOR "libKorvexSKF developers")
set(CPACK_PACKAGE_CONTACT "libKorvexSKF developers <dev@korvex.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "The smart-key interface (SKF_*) for USB crypto keys, with skftool and a PKCS#11 module")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
if(KORVEX_WIN32)
  set(CPACK_GENERATOR ZIP)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION libs)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.36), libstdc++6 (>= 12), libusb-1.0-0 (>= 2:1.0.26), libssl3 (>= 3.0)")
endif()
include(CPack)
