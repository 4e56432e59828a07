# Korvanteth's GNOME Shell extension (the focus source on GNOME, see
# src/engine/runtime/gnome_focus_source.h), made in both of the forms the
# shell loads: a script for GNOME Shell 43 and 44, an ES module for 45 and
# later. Both are built around the one reporter (focus-reporter.js) when the
# tree is configured, into <build>/gnome-shell/<variant>/<uuid>/; the portable
# build ships both and its install.sh picks by the shell's version. The
# Debian package installs the one that the release it is built for runs.

set(KV_GNOME_EXTENSION_UUID focus@korvanteth.github.io)
set(KV_GNOME_EXTENSION_VERSION 1)
set(KV_GNOME_EXTENSION_SOURCE ${PROJECT_SOURCE_DIR}/packaging/gnome-shell)
set(KV_GNOME_EXTENSION_OUT ${PROJECT_BINARY_DIR}/gnome-shell)
set(KV_GNOME_SHELL_VERSIONS_legacy "\"43\", \"44\"")
set(KV_GNOME_SHELL_VERSIONS_module "\"45\", \"46\", \"47\", \"48\", \"49\"")

file(READ ${KV_GNOME_EXTENSION_SOURCE}/focus-reporter.js KV_FOCUS_REPORTER)
foreach(variant legacy module)
  set(dir ${KV_GNOME_EXTENSION_OUT}/${variant}/${KV_GNOME_EXTENSION_UUID})
  configure_file(${KV_GNOME_EXTENSION_SOURCE}/extension-${variant}.js.in ${dir}/extension.js @ONLY)
  set(KV_GNOME_SHELL_VERSIONS ${KV_GNOME_SHELL_VERSIONS_${variant}})
  configure_file(${KV_GNOME_EXTENSION_SOURCE}/metadata.json.in ${dir}/metadata.json @ONLY)
endforeach()

# Which form the package installs: "auto" takes the installed gnome-shell's
# version, else the release's (Debian 12 has GNOME 43, later releases 45 or
# newer).
set(KV_GNOME_EXTENSION_VARIANT auto CACHE STRING "GNOME Shell extension form to install: auto, legacy (43-44), module (45+)")
set_property(CACHE KV_GNOME_EXTENSION_VARIANT PROPERTY STRINGS auto legacy module)
set(variant ${KV_GNOME_EXTENSION_VARIANT})
if(variant STREQUAL "auto")
  find_program(KV_GNOME_SHELL gnome-shell)
  set(shell_major "")
  if(KV_GNOME_SHELL)
    execute_process(COMMAND ${KV_GNOME_SHELL} --version OUTPUT_VARIABLE shell_version ERROR_QUIET
                    OUTPUT_STRIP_TRAILING_WHITESPACE)
    string(REGEX MATCH "([0-9]+)\\." shell_major_match "${shell_version}")
    set(shell_major "${CMAKE_MATCH_1}")
  endif()
  if(shell_major STREQUAL "")
    set(codename "")
    if(EXISTS /etc/os-release)
      file(STRINGS /etc/os-release codename_line REGEX "^VERSION_CODENAME=")
      string(REGEX REPLACE "^VERSION_CODENAME=\"?([^\"]*)\"?$" "\\1" codename "${codename_line}")
    endif()
    if(codename STREQUAL "bookworm")
      set(shell_major 43)
    else()
      set(shell_major 45)
    endif()
  endif()
  if(shell_major LESS 45)
    set(variant legacy)
  else()
    set(variant module)
  endif()
endif()
if(NOT variant MATCHES "^(legacy|module)$")
  message(FATAL_ERROR "KV_GNOME_EXTENSION_VARIANT is '${KV_GNOME_EXTENSION_VARIANT}': auto, legacy or module")
endif()
install(DIRECTORY ${KV_GNOME_EXTENSION_OUT}/${variant}/${KV_GNOME_EXTENSION_UUID}
        DESTINATION ${CMAKE_INSTALL_DATADIR}/gnome-shell/extensions)
