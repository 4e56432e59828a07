# shellcheck shell=bash
# The portable build's libraries, by soname (sourced by scripts/bundle.sh and
# the bundle tests). Every library ldd shows for the program is in exactly one
# of the two lists; scripts/bundle.sh stops on one that is in neither.

# Carried in lib/korvanteth: the program's own dependencies that no base
# system is sure to have, and what lies beneath them (FreeType's brotli).
# Dear ImGui is linked into the program.
KV_CARRIED_LIBRARIES=(
  libglfw.so.3 libfmt.so.9 libstb.so.0 libwebp.so.7 libpng16.so.16 libepoxy.so.0
  libfreetype.so.6 libbrotlidec.so.1 libbrotlicommon.so.1
)

# The system's own, never carried:
#  - glibc (Debian 12's build needs 2.36 or newer) and the compiler's runtime,
#    libstdc++ and libgcc_s: every desktop has them (Mesa's drivers link them
#    through LLVM), and a carried copy from Debian 12, older than Arch's or
#    Fedora's, would be loaded in place of the system's into every library of
#    the process and break a driver built against the newer one;
#  - libsystemd and what it links: part of the base of every systemd system;
#  - zlib: on every system, and shared with the system's own libraries (Mesa);
#  - the X11 client libraries and what they link (libbsd and libmd beneath
#    Debian's libXdmcp): the system's, like the OpenGL/GLX/EGL drivers that
#    GLFW and libepoxy open at run time;
#  - the Wayland client library and libffi beneath it (the focus watch's
#    foreign-toplevel client): every Wayland desktop's Mesa links them.
KV_SYSTEM_LIBRARIES=(
  linux-vdso.so.1 ld-linux-x86-64.so.2 libc.so.6 libm.so.6 libpthread.so.0 libdl.so.2 librt.so.1
  libstdc++.so.6 libgcc_s.so.1
  libsystemd.so.0 libcap.so.2 libgcrypt.so.20 libgpg-error.so.0 liblzma.so.5 libzstd.so.1 liblz4.so.1
  libz.so.1
  libX11.so.6 libxcb.so.1 libXau.so.6 libXdmcp.so.6 libbsd.so.0 libmd.so.0
  libwayland-client.so.0 libffi.so.8
)
