# Every library of the build is found here once, so that each folder only links.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(Boost 1.81 REQUIRED CONFIG COMPONENTS url)
find_package(nlohmann_json 3.10 REQUIRED)
find_package(GTest REQUIRED)
if(KESTRUNE_BENCH)
  find_package(benchmark REQUIRED)
endif()

pkg_check_modules(FFMPEG REQUIRED IMPORTED_TARGET libavcodec libavutil libswscale)
pkg_check_modules(X11LIBS REQUIRED IMPORTED_TARGET x11 xext xrandr xfixes xdamage xtst xi xcomposite xrender xscrnsaver)
pkg_check_modules(XKBFILE REQUIRED IMPORTED_TARGET xkbfile)
pkg_check_modules(PULSE REQUIRED IMPORTED_TARGET libpulse)
pkg_check_modules(SECRET REQUIRED IMPORTED_TARGET libsecret-1)
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0 gio-unix-2.0)
# GNOME on Wayland: the compositor's screen casts arrive as PipeWire video streams.
pkg_check_modules(PIPEWIRE REQUIRED IMPORTED_TARGET libpipewire-0.3)
pkg_check_modules(AVAHI REQUIRED IMPORTED_TARGET avahi-client)
pkg_check_modules(TURBOJPEG REQUIRED IMPORTED_TARGET libturbojpeg)
pkg_check_modules(CAIRO REQUIRED IMPORTED_TARGET cairo)
# Wallpaper pictures: PNG, JPEG through libjpeg (scaled decoding under a
# memory bound, the EXIF orientation marker), SVG, Debian's default, with
# librsvg, and WebP, GNOME's own pictures (the dark style's among them).
pkg_check_modules(LIBPNG REQUIRED IMPORTED_TARGET libpng)
pkg_check_modules(LIBJPEG REQUIRED IMPORTED_TARGET libjpeg)
pkg_check_modules(RSVG REQUIRED IMPORTED_TARGET librsvg-2.0)
pkg_check_modules(LIBWEBP REQUIRED IMPORTED_TARGET libwebp)
# The curtain notice is laid out with Pango when it is there (plain Cairo text otherwise).
pkg_check_modules(PANGOCAIRO IMPORTED_TARGET pangocairo)
pkg_check_modules(EXPAT REQUIRED IMPORTED_TARGET expat)
pkg_check_modules(QRENCODE REQUIRED IMPORTED_TARGET libqrencode)
# libyuv ships no pkg-config file on Debian.
find_path(LIBYUV_INCLUDE_DIR libyuv.h REQUIRED)
find_library(LIBYUV_LIBRARY yuv REQUIRED)
add_library(libyuv::libyuv UNKNOWN IMPORTED)
set_target_properties(libyuv::libyuv PROPERTIES IMPORTED_LOCATION "${LIBYUV_LIBRARY}"
  INTERFACE_INCLUDE_DIRECTORIES "${LIBYUV_INCLUDE_DIR}")
# The desktop app (app/gui only): Widgets for the tray icon, Quick for the windows.
find_package(Qt6 6.4 REQUIRED COMPONENTS Core Gui Widgets Qml Quick Test)
# The support contact page in the desktop app (a web view and its script
# channel), and the desktop settings portal the windows follow.
find_package(Qt6 6.4 REQUIRED COMPONENTS Network WebEngineQuick WebChannel DBus)
