# What an install puts where, and the Debian package made from it (`cpack -G DEB` in a build
# folder). The package installs to /usr: the program finds NOTICE.txt in ../share/velto-monitor
# beside its own folder and uses the system's GStreamer, to which it adds the WHIP sink plug-in.
include(GNUInstallDirs)

install(TARGETS velto-monitor RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
# The element for gst-launch-1.0 and other GStreamer programs; the application registers its own
# copy statically and does not need this file. The multiarch folder is where Debian's GStreamer
# looks, whatever the install prefix.
install(TARGETS gstveltowhip LIBRARY DESTINATION "lib/${CMAKE_LIBRARY_ARCHITECTURE}/gstreamer-1.0")
# The launcher entry also makes the program the handler of velto: links (desktop-file-utils'
# trigger refreshes the MIME cache when the package is installed).
install(FILES "${PROJECT_SOURCE_DIR}/data/io.velto.monitor.desktop"
        DESTINATION "${CMAKE_INSTALL_DATADIR}/applications")
install(FILES "${PROJECT_SOURCE_DIR}/data/io.velto.monitor.svg"
        DESTINATION "${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps")

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "velto-monitor")
set(CPACK_PACKAGE_VERSION "${VELTO_VERSION}")
set(CPACK_PACKAGE_VENDOR "velto")
set(CPACK_PACKAGE_CONTACT "velto monitor developers <support@velto.io>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Live review ingest and share downloads for the velto platform")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "video")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${VELTO_DOCS_URL}")
# The libraries the program links come from dpkg-shlibdeps; the GStreamer elements it builds
# pipelines from at run time (webrtcbin, x264enc, opusenc, the RTP payloaders, nice) and the
# secret service it keeps the stream key in are named here.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "gstreamer1.0-plugins-base, gstreamer1.0-plugins-good, gstreamer1.0-plugins-bad, gstreamer1.0-plugins-ugly, gstreamer1.0-nice")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gnome-keyring | kwalletmanager, xdg-desktop-portal-gtk | xdg-desktop-portal-gnome, xdg-utils")
include(CPack)
