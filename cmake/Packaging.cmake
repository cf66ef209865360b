# The form a Linux user installs: a Debian package with the desktop app, its
# desktop entry and icon, the QML modules and tools it needs at run time, and
# the shared libraries dpkg-shlibdeps finds. `cpack -G DEB` in the build folder
# makes it; its file is what a release manifest's installer address names.
# The wallpaper decoders lie beside the programs that start them.
install(TARGETS kestrune kestrune-picture-decoder kestrune-svg-decoder RUNTIME DESTINATION bin)
install(FILES ${PROJECT_SOURCE_DIR}/resources/linux/com.ombrel.kestrune.desktop DESTINATION share/applications)
install(FILES ${PROJECT_SOURCE_DIR}/resources/linux/com.ombrel.kestrune.svg
  DESTINATION share/icons/hicolor/scalable/apps)

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "kestrune")
set(CPACK_PACKAGE_VENDOR "Ombrel")
set(CPACK_PACKAGE_CONTACT "Kestrune <support@kestrune.app>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Lets your registered tablet or phone see and control this computer")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_DEBIAN_FILE_NAME "KestruneHost-${PROJECT_VERSION}.deb")
set(CPACK_DEBIAN_PACKAGE_RELEASE ${KESTRUNE_BUILD_NUMBER})
set(CPACK_DEBIAN_PACKAGE_SECTION "net")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# What the app loads by name rather than by link: the QML modules, the X11
# platform plugin, the opener of downloaded updates and a font with Korean glyphs.
set(CPACK_DEBIAN_PACKAGE_DEPENDS
  "qml6-module-qtqml, qml6-module-qtqml-workerscript, qml6-module-qtquick, qml6-module-qtquick-window, \
qml6-module-qtquick-layouts, qml6-module-qtquick-controls, qml6-module-qtquick-templates, \
qml6-module-qtquick-shapes, qt6-qpa-plugins, xdg-utils, fonts-noto-cjk")
include(CPack)
