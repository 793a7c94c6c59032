# The Debian package (`cpack -G DEB` in a build folder): what data/ installs,
# under /usr, its library dependencies found by dpkg-shlibdeps from the
# binaries themselves.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME qorclient)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# The upstream version and this package's revision (data/CMakeLists.txt
# holds it to the changelog's newest entry).
set(CPACK_DEBIAN_PACKAGE_RELEASE ${QOR_DEBIAN_REVISION})
set(CPACK_PACKAGE_VENDOR qorclient)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "VPN and game-acceleration client")
# CPack puts the summary first and indents these lines by one space.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "The window (qorclient, in the menu as Velmar) signs in, connects and\nshows the membership pages; its root helper (qorhelper, started through\npkexec) makes the tunnel device, routes and DNS filters for it.")
set(CPACK_PACKAGE_CONTACT "qorclient maintainers <maintainers@qorclient.example>")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_PREFIX /usr)
# The install runs with DESTDIR and the real prefix: the polkit action names
# /usr/libexec/qorclient/qorhelper, not the staging folder.
set(CPACK_SET_DESTDIR ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Links open in the user's browser through xdg-open; pkexec starts the helper
# (without it the window still shows its pages). The window asks for
# "WenQuanYi Micro Hei", then "Noto Sans CJK SC" (uiFontFamilies in
# src/ui/render): without either every Chinese text is boxes.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "xdg-utils, fonts-wqy-microhei | fonts-noto-cjk")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "pkexec")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Purge takes the helper's log and its state folder (remove leaves them).
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${PROJECT_SOURCE_DIR}/data/debian/postrm")
include(CPack)
