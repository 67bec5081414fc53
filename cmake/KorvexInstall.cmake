# Installation: the library and its header, skftool with the virtual key it manages, a
# pkg-config file (korvex-skf), a CMake package (find_package(KorvexSKF) gives KorvexSKF::skf),
# the udev rule and skftool's man page. cpack makes a Debian package on Linux and a zip of the
# DLLs, their import libraries, the header and skftool.exe on Windows.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set_target_properties(KorvexSKF PROPERTIES EXPORT_NAME skf)

# Where the PKCS#11 module goes: beside the library by default; the Debian package puts it in
# the system's module folder (lib/<multiarch>/pkcs11), where p11-kit and the PKCS#11 programs
# find it by its bare name.
set(KORVEX_P11_MODULE_DIR ${CMAKE_INSTALL_LIBDIR} CACHE STRING "Install folder of the PKCS#11 module")
GNUInstallDirs_get_absolute_install_dir(korvex_p11_full_dir KORVEX_P11_MODULE_DIR LIBDIR)

# Installed programs and the module find the library through a RUNPATH relative to themselves,
# so a tree installed to any prefix works without ldconfig. A system prefix gets none: the
# loader's own paths find the library there, and distributions refuse RUNPATHs.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(korvex_rpath_default OFF)
else()
  set(korvex_rpath_default ON)
endif()
option(KORVEX_INSTALL_RPATH "Give installed programs a RUNPATH relative to themselves" ${korvex_rpath_default})
if(NOT KORVEX_WIN32)
  if(KORVEX_INSTALL_RPATH)
    if(TARGET skftool)
      file(RELATIVE_PATH korvex_rel ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
      set_target_properties(skftool PROPERTIES INSTALL_RPATH "$ORIGIN/${korvex_rel}")
    endif()
    if(TARGET KorvexP11)
      file(RELATIVE_PATH korvex_rel ${korvex_p11_full_dir} ${CMAKE_INSTALL_FULL_LIBDIR})
      if(NOT korvex_rel STREQUAL "")
        set_target_properties(KorvexP11 PROPERTIES BUILD_WITH_INSTALL_RPATH OFF INSTALL_RPATH "$ORIGIN/${korvex_rel}")
      endif()
    endif()
  elseif(TARGET KorvexP11)
    set_target_properties(KorvexP11 PROPERTIES BUILD_WITH_INSTALL_RPATH OFF INSTALL_RPATH "")
  endif()
endif()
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
  # The library loads the virtual key from its own private folder (development keys only).
  if(TARGET KorvexVKey)
    install(TARGETS KorvexVKey LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/korvex)
  endif()
  # The system-wide settings, trace off (a conffile in the Debian package): /etc/korvex for the
  # system prefix, else etc/korvex under the prefix, so that `cmake --install --prefix DIR`
  # writes nothing outside DIR. The library reads KORVEX_SYSTEM_SETTINGS, the same file when the
  # build's prefix is the install's.
  if(EXISTS ${CMAKE_SOURCE_DIR}/config/korvex.conf)
    if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
      set(korvex_conf_dir ${CMAKE_INSTALL_FULL_SYSCONFDIR}/korvex)
    else()
      set(korvex_conf_dir ${CMAKE_INSTALL_SYSCONFDIR}/korvex)
    endif()
    install(FILES ${CMAKE_SOURCE_DIR}/config/korvex.conf DESTINATION ${korvex_conf_dir})
  endif()
  install(FILES ${CMAKE_SOURCE_DIR}/config/70-korvex-keys.rules DESTINATION lib/udev/rules.d)
  install(FILES ${CMAKE_SOURCE_DIR}/config/korvex-tmpfiles.conf DESTINATION lib/tmpfiles.d RENAME korvex.conf)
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
    LIBRARY DESTINATION ${KORVEX_P11_MODULE_DIR}
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${CMAKE_SOURCE_DIR}/include/korvex/p11.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/korvex)
  if(NOT KORVEX_WIN32)
    find_package(PkgConfig QUIET)
    set(KORVEX_P11KIT_MODULES "")
    set(KORVEX_P11KIT_PREFIX "")
    set(KORVEX_P11KIT_MODULE_PATH "")
    if(PKG_CONFIG_FOUND)
      pkg_get_variable(KORVEX_P11KIT_MODULES p11-kit-1 p11_module_configs)
      pkg_get_variable(KORVEX_P11KIT_PREFIX p11-kit-1 prefix)
      pkg_get_variable(KORVEX_P11KIT_MODULE_PATH p11-kit-1 p11_module_path)
    endif()
    configure_file(${CMAKE_SOURCE_DIR}/cmake/korvex_p11_module.cmake.in ${CMAKE_BINARY_DIR}/korvex_p11_module.cmake @ONLY)
    install(SCRIPT ${CMAKE_BINARY_DIR}/korvex_p11_module.cmake)
  endif()
endif()

# The OpenSSL provider: in lib/ossl-modules (OpenSSL's own module folder for a system prefix:
# lib/<multiarch>/ossl-modules on Debian), found by libcrypto by the name korvex.
if(TARGET korvex)
  set(KORVEX_OSSL_MODULE_DIR ${CMAKE_INSTALL_LIBDIR}/ossl-modules CACHE STRING "Install folder of the OpenSSL provider")
  GNUInstallDirs_get_absolute_install_dir(korvex_ossl_full_dir KORVEX_OSSL_MODULE_DIR LIBDIR)
  if(KORVEX_INSTALL_RPATH)
    file(RELATIVE_PATH korvex_rel ${korvex_ossl_full_dir} ${CMAKE_INSTALL_FULL_LIBDIR})
    set_target_properties(korvex PROPERTIES BUILD_WITH_INSTALL_RPATH OFF INSTALL_RPATH "$ORIGIN/${korvex_rel}")
  else()
    set_target_properties(korvex PROPERTIES BUILD_WITH_INSTALL_RPATH OFF INSTALL_RPATH "")
  endif()
  install(TARGETS korvex LIBRARY DESTINATION ${KORVEX_OSSL_MODULE_DIR})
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
  # CPack asks dpkg for the architecture, which names the build machine's: a cross-built tree
  # says what it was built for.
  if(CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64")
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
  endif()
endif()
include(CPack)
