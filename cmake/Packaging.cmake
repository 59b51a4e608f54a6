# Installing and packaging: both programs in one bin folder (kelm-ui runs
# the kelm beside it), `cmake --install` into CMAKE_INSTALL_PREFIX
# (/usr/local unless set), and the Debian packages through CPack, which
# install into /usr: `kelm` (component kelm: the client and the service)
# and `kelm-ui` (component desktop: the window, which depends on kelm).
# scripts/package.sh builds them into build-package/; CI packs its own
# build (the debian_packages test).
#
# Root runs what lands there (the service, kelm-ui's children) and both
# programs refuse a file that others than root may change, so folders and
# files get fixed modes whatever the umask.
include(GNUInstallDirs)
set(KELM_PACKAGE_MAINTAINER "kelm developers <packages@kelm.example>" CACHE STRING
    "The Maintainer of the Debian packages: a name and an e-mail address")

set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(kelm_program_permissions
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(kelm_file_permissions OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

set(package_source ${PROJECT_SOURCE_DIR}/packaging)
set(package_files ${CMAKE_BINARY_DIR}/package-files)
file(MAKE_DIRECTORY ${package_files})

# The changelog's latest entry is the version being built.
file(STRINGS ${package_source}/debian/changelog.in changelog_head LIMIT_COUNT 1)
if(NOT changelog_head MATCHES "^kelm \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR
          "packaging/debian/changelog.in does not begin with an entry for ${PROJECT_VERSION}")
endif()

# Texts of the packages, as Debian wants them compressed: the smallest, and
# without the time of the build.
find_program(GZIP gzip REQUIRED)
function(kelm_package_text source name)
  configure_file(${source} ${package_files}/${name} @ONLY)
  execute_process(COMMAND ${GZIP} -9nkf ${package_files}/${name} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "gzip ${package_files}/${name}: ${rc}")
  endif()
endfunction()
kelm_package_text(${package_source}/debian/changelog.in changelog)
configure_file(${package_source}/debian/kelm/copyright.in ${package_files}/kelm.copyright @ONLY)

# The manual page and the shell completions, from the built kelm.
add_custom_command(
  OUTPUT ${package_files}/kelm.1.gz ${package_files}/completion.bash
         ${package_files}/completion.fish ${package_files}/completion.zsh
  COMMAND ${CMAKE_COMMAND} -DKELM=$<TARGET_FILE:kelm> -DOUT=${package_files}
          -DVERSION=${PROJECT_VERSION} -P ${PROJECT_SOURCE_DIR}/cmake/PackageFiles.cmake
  DEPENDS kelm ${PROJECT_SOURCE_DIR}/cmake/PackageFiles.cmake
  COMMENT "Making kelm's manual page and shell completions"
  VERBATIM)
add_custom_target(kelm_package_files ALL
                  DEPENDS ${package_files}/kelm.1.gz ${package_files}/completion.bash)

install(TARGETS kelm RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        PERMISSIONS ${kelm_program_permissions} COMPONENT kelm)
install(FILES ${package_files}/kelm.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
        PERMISSIONS ${kelm_file_permissions} COMPONENT kelm)
install(FILES ${package_files}/completion.bash RENAME kelm
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        PERMISSIONS ${kelm_file_permissions} COMPONENT kelm)
install(FILES ${package_files}/completion.zsh RENAME _kelm
        DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions
        PERMISSIONS ${kelm_file_permissions} COMPONENT kelm)
install(FILES ${package_files}/completion.fish RENAME kelm.fish
        DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d
        PERMISSIONS ${kelm_file_permissions} COMPONENT kelm)
install(FILES ${package_files}/kelm.copyright RENAME copyright
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/kelm
        PERMISSIONS ${kelm_file_permissions} COMPONENT kelm)
install(FILES ${package_files}/changelog.gz DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/kelm
        PERMISSIONS ${kelm_file_permissions} COMPONENT kelm)
install(FILES ${package_source}/debian/kelm/lintian-overrides RENAME kelm
        DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
        PERMISSIONS ${kelm_file_permissions} COMPONENT kelm)

set(CPACK_COMPONENTS_ALL kelm)
if(TARGET kelm-ui)
  kelm_package_text(${package_source}/kelm-ui.1.in kelm-ui.1)
  configure_file(${package_source}/debian/kelm-ui/copyright.in ${package_files}/kelm-ui.copyright
                 @ONLY)
  install(TARGETS kelm-ui RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
          PERMISSIONS ${kelm_program_permissions} COMPONENT desktop)
  install(FILES ${package_files}/kelm-ui.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
          PERMISSIONS ${kelm_file_permissions} COMPONENT desktop)
  install(FILES ${package_files}/kelm-ui.copyright RENAME copyright
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/kelm-ui
          PERMISSIONS ${kelm_file_permissions} COMPONENT desktop)
  install(FILES ${package_files}/changelog.gz DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/kelm-ui
          PERMISSIONS ${kelm_file_permissions} COMPONENT desktop)
  list(APPEND CPACK_COMPONENTS_ALL desktop)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_PACKAGE_NAME kelm)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KELM_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
# The shared libraries through dpkg-shlibdeps, and the programs run by name.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_KELM_PACKAGE_NAME kelm)
# wireguard-go, ip, nft and sysctl (a router member's forwarding).
set(CPACK_DEBIAN_KELM_PACKAGE_DEPENDS "wireguard-go, iproute2, nftables, procps")
set(CPACK_DEBIAN_KELM_PACKAGE_CONTROL_EXTRA
    ${package_source}/debian/kelm/postinst ${package_source}/debian/kelm/prerm
    ${package_source}/debian/kelm/postrm)
set(CPACK_DEBIAN_KELM_DESCRIPTION "mesh VPN client over WireGuard
kelm puts the machines of a mesh into one private IPv4 network,
100.100.0.0/16, in which each machine reaches every other over WireGuard:
directly, or through a relay when ICE finds only an indirect path.

It registers the machine with the mesh's management service and runs the
client in the foreground, or as a background service under systemd or SysV
init.")

set(CPACK_DEBIAN_DESKTOP_PACKAGE_NAME kelm-ui)
# kelm-ui runs the kelm beside it, and opens web addresses with gio, as the
# desktop user (setpriv of util-linux, which every system has).
set(CPACK_DEBIAN_DESKTOP_PACKAGE_DEPENDS "kelm (= ${PROJECT_VERSION}), libglib2.0-bin")
set(CPACK_DEBIAN_DESKTOP_DESCRIPTION "desktop window of the kelm mesh VPN client
kelm-ui is a small window that joins this machine to a kelm mesh network
with a setup key, starts and stops the kelm service and shows the machine's
address in the mesh. It runs kelm for all of it.")
include(CPack)
