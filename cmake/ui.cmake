# Dear ImGui comes from Debian's libimgui-dev; its GLFW and OpenGL 3 backends
# ship only as sources under the package's documentation folder.
# They come with the library's own release (1.86 on Debian 12, 1.90 on
# Debian 13), so the backends always match the headers and libimgui.a; the
# differences between releases are hidden in src/ui/widgets/toolkit_compat.h.
set(KV_IMGUI_BACKENDS /usr/share/doc/libimgui-dev/examples/backends)
foreach(backend imgui_impl_glfw.cpp imgui_impl_opengl3.cpp)
  if(NOT EXISTS ${KV_IMGUI_BACKENDS}/${backend})
    # A system that drops /usr/share/doc at install (dpkg path-exclude, as in
    # slim container images) lacks them.
    message(FATAL_ERROR "Dear ImGui's backend source ${KV_IMGUI_BACKENDS}/${backend} is missing: "
      "reinstall libimgui-dev with its documentation folder (no dpkg path-exclude for /usr/share/doc)")
  endif()
endforeach()
find_package(glfw3 3.3 REQUIRED)
pkg_check_modules(EPOXY REQUIRED IMPORTED_TARGET epoxy)
pkg_check_modules(IMGUI REQUIRED IMPORTED_TARGET imgui)
# Debian's libimgui.a carries the FreeType font builder, so FreeType must follow it.
pkg_check_modules(FREETYPE REQUIRED IMPORTED_TARGET freetype2)
# The header drag asks the X11 window manager for a move (_NET_WM_MOVERESIZE).
pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11)

file(GLOB_RECURSE KV_UI_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/ui/*.cpp)
add_library(korvanteth_ui STATIC ${KV_UI_SOURCES}
  ${KV_IMGUI_BACKENDS}/imgui_impl_glfw.cpp
  ${KV_IMGUI_BACKENDS}/imgui_impl_opengl3.cpp)
target_include_directories(korvanteth_ui PUBLIC ${PROJECT_SOURCE_DIR}/src /usr/include/imgui/backends)
target_link_libraries(korvanteth_ui PUBLIC korvanteth_core PkgConfig::IMGUI PkgConfig::FREETYPE PkgConfig::EPOXY
  PkgConfig::X11 glfw)
# The backend sources are third-party: keep our warning set off them. The
# OpenGL backend takes its entry points from libepoxy like our renderer, not
# from its bundled loader.
set_source_files_properties(${KV_IMGUI_BACKENDS}/imgui_impl_glfw.cpp PROPERTIES COMPILE_OPTIONS "-w")
set_source_files_properties(${KV_IMGUI_BACKENDS}/imgui_impl_opengl3.cpp PROPERTIES
  COMPILE_OPTIONS "-w;-include;epoxy/gl.h"
  COMPILE_DEFINITIONS "IMGUI_IMPL_OPENGL_LOADER_CUSTOM")
