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

# What a distribution asks of a package beside the program: its AppStream record (release notes
# from the change log), a manual page, the change log and a machine-readable copyright file, the
# last three compressed or placed as Debian's policy wants them.
set(_velto_pkg "${PROJECT_BINARY_DIR}/package")
file(MAKE_DIRECTORY "${_velto_pkg}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/CHANGELOG.md"
             "${PROJECT_SOURCE_DIR}/data/io.velto.monitor.metainfo.xml.in")
file(STRINGS "${PROJECT_SOURCE_DIR}/CHANGELOG.md" _velto_log ENCODING UTF-8)
set(VELTO_METAINFO_RELEASES "")
set(_velto_deb_log "")
set(_velto_open "")
foreach(_line IN LISTS _velto_log)
  if(_line MATCHES "^## ([0-9.]+) - ([0-9]+-[0-9]+-[0-9]+)$")
    set(_ver "${CMAKE_MATCH_1}")
    set(_date "${CMAKE_MATCH_2}")
    string(APPEND VELTO_METAINFO_RELEASES "${_velto_open}")
    string(APPEND _velto_deb_log "${_velto_deb_end}")
    string(APPEND VELTO_METAINFO_RELEASES "    <release version=\"${_ver}\" date=\"${_date}\">\n      <description>\n        <ul>\n")
    execute_process(COMMAND date -u -R -d "${_date} 12:00" OUTPUT_VARIABLE _rfc OUTPUT_STRIP_TRAILING_WHITESPACE)
    string(APPEND _velto_deb_log "velto-monitor (${_ver}) unstable; urgency=medium\n\n")
    set(_velto_open "        </ul>\n      </description>\n    </release>\n")
    set(_velto_deb_end "\n -- velto monitor developers <support@velto.io>  ${_rfc}\n\n")
  elseif(_line MATCHES "^- (.+)$" AND _velto_open)
    set(_item "${CMAKE_MATCH_1}")
    # Debian's change log keeps its lines within 80 columns: the item's words, wrapped.
    # A semicolon of the text would split the list of words: it stands as a token meanwhile.
    string(REPLACE ";" "@VELTO_SEMICOLON@" _words "${_item}")
    string(REPLACE " " ";" _words "${_words}")
    set(_row "  *")
    foreach(_w IN LISTS _words)
      string(REPLACE "@VELTO_SEMICOLON@" ";" _w "${_w}")
      string(LENGTH "${_row} ${_w}" _len)
      if(_len GREATER 78)
        string(APPEND _velto_deb_log "${_row}\n")
        set(_row "   ")
      endif()
      string(APPEND _row " ${_w}")
    endforeach()
    string(APPEND _velto_deb_log "${_row}\n")
    string(REPLACE "&" "&amp;" _item "${_item}")
    string(REPLACE "<" "&lt;" _item "${_item}")
    string(REPLACE ">" "&gt;" _item "${_item}")
    string(APPEND VELTO_METAINFO_RELEASES "          <li>${_item}</li>\n")
  endif()
endforeach()
string(APPEND VELTO_METAINFO_RELEASES "${_velto_open}")
string(APPEND _velto_deb_log "${_velto_deb_end}")
configure_file("${PROJECT_SOURCE_DIR}/data/io.velto.monitor.metainfo.xml.in"
               "${_velto_pkg}/io.velto.monitor.metainfo.xml" @ONLY)
file(WRITE "${_velto_pkg}/changelog" "${_velto_deb_log}")
add_custom_command(
  OUTPUT "${_velto_pkg}/velto-monitor.1.gz" "${_velto_pkg}/changelog.gz"
  COMMAND sh -c "gzip -9n -c '${PROJECT_SOURCE_DIR}/data/velto-monitor.1' > velto-monitor.1.gz && gzip -9n -c changelog > changelog.gz"
  WORKING_DIRECTORY "${_velto_pkg}"
  DEPENDS "${PROJECT_SOURCE_DIR}/data/velto-monitor.1" "${_velto_pkg}/changelog"
  VERBATIM)
add_custom_command(
  OUTPUT "${_velto_pkg}/copyright"
  COMMAND "${PROJECT_SOURCE_DIR}/scripts/make-copyright.sh" "${_velto_pkg}/copyright"
          "$<TARGET_FILE_DIR:velto-monitor>/../share/velto-monitor/NOTICE.txt"
          "${PROJECT_SOURCE_DIR}/data/fonts/inter.LICENSE.txt"
  DEPENDS velto_notice "${PROJECT_SOURCE_DIR}/scripts/make-copyright.sh" "${PROJECT_SOURCE_DIR}/data/fonts/inter.LICENSE.txt"
  VERBATIM)
add_custom_target(velto_package_docs ALL
                  DEPENDS "${_velto_pkg}/velto-monitor.1.gz" "${_velto_pkg}/changelog.gz" "${_velto_pkg}/copyright")
install(FILES "${_velto_pkg}/io.velto.monitor.metainfo.xml" DESTINATION "${CMAKE_INSTALL_DATADIR}/metainfo")
install(FILES "${_velto_pkg}/velto-monitor.1.gz" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")
install(FILES "${_velto_pkg}/changelog.gz" "${_velto_pkg}/copyright" DESTINATION "${CMAKE_INSTALL_DATADIR}/doc/velto-monitor")

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "velto-monitor")
set(CPACK_PACKAGE_VERSION "${VELTO_VERSION}")
set(CPACK_PACKAGE_VENDOR "velto")
set(CPACK_PACKAGE_CONTACT "velto monitor developers <support@velto.io>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Live review ingest and share downloads for the velto platform")
# (The summary above is the package's synopsis; this is the text under it.)
set(CPACK_PACKAGE_DESCRIPTION "The desktop companion of the velto review and meeting platform. It streams the
picture and sound of a host application's plug-in or of a capture card to a
review room as H.264 and Opus over WHIP, and downloads the files of a share
link with resume, pause and cancel.")
# Debian ships stripped programs (the debug information belongs in a separate package).
set(CPACK_STRIP_FILES ON)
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
# pipewiresrc reads the screen casts the desktop's portal hands out; pulsesrc a USB device's sound.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gnome-keyring | kwalletmanager, xdg-desktop-portal-gtk | xdg-desktop-portal-gnome, xdg-utils, gstreamer1.0-pipewire, gstreamer1.0-pulseaudio")
include(CPack)
