# Installing and packaging: both programs in one bin folder (kelm-ui runs
# the kelm beside it), `cmake --install` into CMAKE_INSTALL_PREFIX
# (/usr/local unless set), and a Debian package through CPack
# (scripts/package.sh), which installs into /usr.
#
# Root runs what lands there (the service, kelm-ui's children) and both
# programs refuse a file that others than root may change, so folders and
# files get fixed modes whatever the umask.
include(GNUInstallDirs)
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(kelm_program_permissions
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

install(TARGETS kelm RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        PERMISSIONS ${kelm_program_permissions} COMPONENT kelm)
if(TARGET kelm-ui)
  install(TARGETS kelm-ui RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
          PERMISSIONS ${kelm_program_permissions} COMPONENT desktop)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kelm)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "kelm developers <kelm@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "mesh VPN client over WireGuard")
set(CPACK_PACKAGE_DESCRIPTION
    "kelm puts the machines of a mesh into one private IPv4 network over WireGuard, directly or through a relay; kelm-ui is its desktop window.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
# The shared libraries through dpkg-shlibdeps; the programs kelm runs by
# name: wireguard-go, ip, nft and sysctl (a router member's forwarding).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(kelm_package_depends "wireguard-go, iproute2, nftables, procps")
if(TARGET kelm-ui)
  # kelm-ui opens web addresses with gio, as the desktop user (setpriv of
  # util-linux, which every system has).
  string(APPEND kelm_package_depends ", libglib2.0-bin")
endif()
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${kelm_package_depends}")
include(CPack)
