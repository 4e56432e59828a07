# Dear ImGui comes from Debian's libimgui-dev; its GLFW and OpenGL 3 backends
# ship only as sources under the package's documentation folder.
set(KV_IMGUI_BACKENDS /usr/share/doc/libimgui-dev/examples/backends)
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
