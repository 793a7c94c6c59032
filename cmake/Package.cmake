# The Debian package (`cpack -G DEB` in a build folder): what data/ installs,
# under /usr, its library dependencies found by dpkg-shlibdeps from the
# binaries themselves.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME qorclient)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR qorclient)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "VPN and game-acceleration client")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "VPN and game-acceleration client\n The window (qorclient) signs in, connects and shows the membership pages;\n its root helper (qorhelper, started through pkexec) makes the tunnel\n device, routes and DNS filters for it.")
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
# (without it the window still shows its pages).
set(CPACK_DEBIAN_PACKAGE_DEPENDS "xdg-utils")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "pkexec")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
