# The Debian package of the three programs, made by CPack from this build
# folder (scripts/package). Install rules of the programs are beside them;
# here are the rest and CPack's settings.
include(GNUInstallDirs)

# A native package's version has no hyphen, and "~" sorts "0.4.1~dev" before
# the release "0.4.1".
string(REPLACE "-" "~" ORVALENT_DEB_VERSION "${ORVALENT_VERSION}")
set(ORVALENT_DEB_MAINTAINER "Orvalent developers <dev@orvalent.invalid>")

set(linux "${PROJECT_SOURCE_DIR}/packaging/linux")
set(generated "${CMAKE_CURRENT_BINARY_DIR}/packaging")
file(MAKE_DIRECTORY "${generated}")

# gzip -n: no name or time in the header, so the same text makes the same file.
function(orvalent_gzip source target)
  execute_process(COMMAND gzip -9nc "${source}" OUTPUT_FILE "${target}" RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "gzip ${source}: ${failed}")
  endif()
endfunction()

foreach(program orvalent-server orvalent-cli orvalent-desktop)
  orvalent_gzip("${linux}/${program}.1" "${generated}/${program}.1.gz")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${linux}/${program}.1")
endforeach()
# Dated when configured, or at SOURCE_DATE_EPOCH for a reproducible package.
string(TIMESTAMP ORVALENT_DEB_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file("${linux}/changelog.in" "${generated}/changelog" @ONLY)
orvalent_gzip("${generated}/changelog" "${generated}/changelog.gz")

install(FILES "${generated}/orvalent-server.1.gz" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1" COMPONENT server)
install(FILES "${generated}/orvalent-cli.1.gz" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1" COMPONENT cli)
install(FILES "${generated}/orvalent-desktop.1.gz" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1" COMPONENT desktop)
# Under the prefix: /usr/lib/systemd/system in the package, a path systemd also
# reads under /usr/local.
install(FILES "${linux}/orvalent-server.service" DESTINATION lib/systemd/system COMPONENT server)
# Tests on a schedule for whoever turns them on (systemctl --user enable --now orvalent-scheduled.timer).
install(FILES "${linux}/orvalent-scheduled.service" "${linux}/orvalent-scheduled.timer" DESTINATION lib/systemd/user
        COMPONENT cli)
# The unit reads it from there whatever the prefix.
install(FILES "${linux}/orvalent-server.default" DESTINATION /etc/default RENAME orvalent-server COMPONENT server)
install(FILES "${linux}/copyright" "${generated}/changelog.gz"
        DESTINATION "${CMAKE_INSTALL_DATADIR}/doc/orvalent" COMPONENT doc)

# cpack installs this build folder: without this it would first build all of
# it, tests included; scripts/package builds the three programs.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME orvalent)
set(CPACK_PACKAGE_VERSION "${ORVALENT_DEB_VERSION}")
set(CPACK_PACKAGE_CONTACT "${ORVALENT_DEB_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "network speed test: test point, command-line and desktop client")
set(CPACK_PACKAGE_DESCRIPTION [[Orvalent measures a network connection against a speed-test server:
latency and jitter over HTTP or WebSocket, download and upload throughput
over 1 to 128 parallel streams with the latency under load, and UDP packet
loss split into the upward and downward direction.

This package holds the test point, orvalent-server, with a systemd service
that serves on port 8080 once installed; the command-line client,
orvalent-cli, with a systemd user timer that tests every hour once
turned on; and the desktop program, orvalent-desktop.]])
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
# Whatever the umask of whoever packs.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
# Every component in the one package.
set(CPACK_DEB_COMPONENT_INSTALL OFF)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  "${linux}/conffiles" "${linux}/postinst" "${linux}/prerm" "${linux}/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
include(CPack)
