# Installation of the two programs with the desktop entry and the icons, and a Debian
# package built from the same rules:
#   cmake --install build [--prefix DIR]        (DESTDIR honoured)
#   cpack --config build/CPackConfig.cmake      (a .deb for /usr)
include(GNUInstallDirs)

# The fuzz build has no desktop program.
if(BUILD_FUZZERS)
  return()
endif()

install(TARGETS morrowfeld morrowfeld-node RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

set(mf_data ${PROJECT_SOURCE_DIR}/ui/app/data)
install(FILES ${mf_data}/morrowfeld.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
set(mf_icons ${CMAKE_INSTALL_DATADIR}/icons/hicolor)
install(FILES ${PROJECT_SOURCE_DIR}/ui/web/brand-icon-light.png
  DESTINATION ${mf_icons}/96x96/apps RENAME morrowfeld.png)
install(FILES ${mf_data}/morrowfeld.svg DESTINATION ${mf_icons}/scalable/apps)
install(FILES ${mf_data}/morrowfeld-symbolic.svg DESTINATION ${mf_icons}/symbolic/apps)

# ---- the Debian package ----
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME morrowfeld)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Tallowmere")
set(CPACK_PACKAGE_CONTACT "Tallowmere <morrowfeld@fernwhistle.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "clipboard and file sync between computers on the local network")
set(CPACK_PACKAGE_DESCRIPTION
  "Morrowfeld keeps the clipboards of the computers on one local network in step and moves files between them. Devices find each other by mDNS and pair once by a six-digit code; everything between them is encrypted. Includes the tray program morrowfeld and the headless morrowfeld-node.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_STRIP_FILES ON)
# The libraries the programs link: from dpkg-shlibdeps with their versions where it is
# installed, else as Debian 12 names them.
find_program(MF_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(MF_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "libwebkit2gtk-4.1-0, libjavascriptcoregtk-4.1-0, libsoup-3.0-0, libgtk-3-0, libayatana-appindicator3-1, libnotify4, libavahi-client3, libsecret-1-0, libsodium23, libssl3, libcurl4, libpng16-16, zlib1g, libtiff6, libjpeg62-turbo, libbrotli1, libx11-6, libxfixes3, libxtst6, libwayland-client0, libxkbcommon0")
endif()
# Discovery needs the mDNS daemon; the identity goes into a Secret Service keyring.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "avahi-daemon, gnome-keyring | kwalletmanager")
include(CPack)

# The install rules themselves: a staged install, the package, and the installed
# program started from ~/.local inside a private desktop session.
get_property(mf_desktop_programs GLOBAL PROPERTY MF_DESKTOP_TEST_PROGRAMS)
set(mf_app_tests ${PROJECT_SOURCE_DIR}/ui/app/tests)
add_test(NAME install_layout
  COMMAND ${CMAKE_COMMAND} -E env ${mf_desktop_programs}
          MF_ARTEFACTS=${CMAKE_BINARY_DIR}/ui/app/artefacts
          MF_BUILD_DIR=${CMAKE_BINARY_DIR} MF_CMAKE=${CMAKE_COMMAND} MF_CPACK=${CMAKE_CPACK_COMMAND}
          MF_TEST_SECONDS=385
          sh ${mf_app_tests}/run_in_session.sh ${mf_app_tests}/install_test.sh)
set_tests_properties(install_layout PROPERTIES TIMEOUT 400 SKIP_RETURN_CODE 77 LABELS desktop)
