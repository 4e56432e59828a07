# Install layout and the Debian package (CPack).
#
# The plain install puts the program, the kernel module's source and installer,
# the udev rules, the libinput quirk, the desktop entry, the metainfo, the
# scalable icon and the keeper's user unit under the prefix. With KV_PACKAGE_DATA (scripts/package.sh
# sets it) the build also makes what a package needs and a developer build does
# not: the man page from the program's own --help, the PNG icons rendered from
# the SVG, the changelog and the copyright file.

option(KV_PACKAGE_DATA "Generate the man page, PNG icons and Debian docs (needs help2man and rsvg-convert)" OFF)

set(KV_APP_ID io.github.korvanteth.Korvanteth)
set(KV_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)
set(KV_PACKAGING_OUT ${PROJECT_BINARY_DIR}/packaging)
set(KV_MAINTAINER "Korvanteth Developers <maintainers@korvanteth.invalid>")
set(KV_ICON_SIZES 48 64 128 256)

install(TARGETS korvanteth RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The module-source search of the installed program looks in
# <prefix>/share/korvanteth/kmod beside <prefix>/bin.
install(DIRECTORY kmod/ DESTINATION ${CMAKE_INSTALL_DATADIR}/korvanteth/kmod USE_SOURCE_PERMISSIONS)
install(FILES ${KV_PACKAGING_DIR}/70-korvanteth-uaccess.rules ${KV_PACKAGING_DIR}/90-korvanteth-uinput.rules
        DESTINATION lib/udev/rules.d)
# libinput reads quirks only from its own data folder (/usr/share/libinput),
# so the quirk takes effect with the /usr prefix of the package; under another
# prefix it lands where libinput does not look.
install(FILES ${KV_PACKAGING_DIR}/90-korvanteth.quirks DESTINATION ${CMAKE_INSTALL_DATADIR}/libinput)
install(FILES ${KV_PACKAGING_DIR}/${KV_APP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
configure_file(${KV_PACKAGING_DIR}/${KV_APP_ID}.metainfo.xml ${KV_PACKAGING_OUT}/${KV_APP_ID}.metainfo.xml @ONLY)
install(FILES ${KV_PACKAGING_OUT}/${KV_APP_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES ${KV_PACKAGING_DIR}/icons/${KV_APP_ID}.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
install(FILES ${KV_PACKAGING_DIR}/systemd/korvanteth-keeper.service DESTINATION lib/systemd/user)

if(KV_PACKAGE_DATA)
  find_program(KV_HELP2MAN help2man REQUIRED)
  find_program(KV_RSVG_CONVERT rsvg-convert REQUIRED)
  find_program(KV_GZIP gzip REQUIRED)

  # korvanteth(1) from the help text the program prints. The program reads its
  # configuration before the options, so it runs with a throw-away home.
  set(man_home ${KV_PACKAGING_OUT}/man-home)
  add_custom_command(
    OUTPUT ${KV_PACKAGING_OUT}/korvanteth.1.gz
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${man_home}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${man_home}
    COMMAND ${CMAKE_COMMAND} -E env HOME=${man_home} XDG_CONFIG_HOME=${man_home}/.config LC_ALL=C.UTF-8
            ${KV_HELP2MAN} --no-info --locale=C.UTF-8 --section=1 --version-string=${PROJECT_VERSION}
            "--name=rapid-key engine and Sober launcher"
            --output=${KV_PACKAGING_OUT}/korvanteth.1 $<TARGET_FILE:korvanteth>
    COMMAND ${KV_GZIP} -9nf ${KV_PACKAGING_OUT}/korvanteth.1
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${man_home}
    DEPENDS korvanteth
    COMMENT "Generating korvanteth(1) from --help"
    VERBATIM)

  set(icon_outputs)
  foreach(size IN LISTS KV_ICON_SIZES)
    set(png ${KV_PACKAGING_OUT}/icons/${size}/${KV_APP_ID}.png)
    add_custom_command(
      OUTPUT ${png}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${KV_PACKAGING_OUT}/icons/${size}
      COMMAND ${KV_RSVG_CONVERT} --width=${size} --height=${size} --output=${png}
              ${KV_PACKAGING_DIR}/icons/${KV_APP_ID}.svg
      DEPENDS ${KV_PACKAGING_DIR}/icons/${KV_APP_ID}.svg
      VERBATIM)
    list(APPEND icon_outputs ${png})
    install(FILES ${png} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
  endforeach()

  # A native package's changelog; the date follows SOURCE_DATE_EPOCH when set
  # (scripts/package.sh sets it to the commit time) so rebuilds are identical.
  string(TIMESTAMP KV_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
  configure_file(${KV_PACKAGING_DIR}/debian/changelog.in ${KV_PACKAGING_OUT}/changelog @ONLY)
  add_custom_command(
    OUTPUT ${KV_PACKAGING_OUT}/changelog.gz
    COMMAND ${KV_GZIP} -9nc ${KV_PACKAGING_OUT}/changelog > ${KV_PACKAGING_OUT}/changelog.gz
    DEPENDS ${KV_PACKAGING_OUT}/changelog)

  add_custom_target(korvanteth_package_data ALL
    DEPENDS ${KV_PACKAGING_OUT}/korvanteth.1.gz ${KV_PACKAGING_OUT}/changelog.gz ${icon_outputs})

  # Stripped as Debian's own packages are: without the symbols and without
  # the compiler's .comment and .note sections.
  find_program(KV_STRIP NAMES ${CMAKE_STRIP} strip REQUIRED)
  install(CODE "execute_process(COMMAND ${KV_STRIP} --remove-section=.comment --remove-section=.note
                  \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/korvanteth\"
                  COMMAND_ERROR_IS_FATAL ANY)")

  install(FILES ${KV_PACKAGING_OUT}/korvanteth.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${KV_PACKAGING_OUT}/changelog.gz ${KV_PACKAGING_DIR}/debian/copyright
          DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()

# ---- Debian package ---------------------------------------------------------
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME korvanteth)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The Korvanteth developers")
set(CPACK_PACKAGE_CONTACT "${KV_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "rapid-key engine and Sober launcher for Blade Ball")
set(CPACK_PACKAGE_DESCRIPTION
    "Korvanteth sends precisely timed key presses through virtual uinput
devices while a trigger key or mouse button is held, with cadence profiles
that can follow Sober's live frame rate and ping. It also launches the Roblox
client Sober with quality presets and join links, shows live telemetry,
installs crosshairs and other asset-overlay mods, audits the system for input
latency and manages its optional kernel module.

The package gives /dev/uinput to the user of the active desktop session and
ships a systemd user service that keeps the virtual devices alive.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KV_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The programs it runs: Sober through flatpak, ffmpeg for audio and video,
# fc-match, ping and tc for telemetry and the audit, pkexec for the module
# manager, a file picker, pkill and xdg-open.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS
    "flatpak, ffmpeg, fontconfig, iputils-ping, iproute2, pkexec, procps, xdg-utils, kdialog | zenity | xdg-desktop-portal")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "dkms, linux-headers-amd64, gamemode, mangohud")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${KV_PACKAGING_DIR}/debian/postinst ${KV_PACKAGING_DIR}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
include(CPack)
