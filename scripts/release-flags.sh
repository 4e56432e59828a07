# shellcheck shell=bash
# The release build's settings, shared by scripts/package.sh and
# scripts/bundle.sh (sourced; $root is the source tree). Sets
# SOURCE_DATE_EPOCH (exported), cxxflags, ldflags and launcher.
#
# The changelog's date and the files' times follow the last commit, so the
# same commit packs the same way.
if [[ -z "${SOURCE_DATE_EPOCH:-}" ]]; then
  SOURCE_DATE_EPOCH="$(git -C "$root" log -1 --format=%ct 2>/dev/null || date +%s)"
fi
export SOURCE_DATE_EPOCH

# Every hardening feature Debian has (bindnow and PIE included). The binary
# is stripped and no debug package is made, so -g goes, and with it the
# source-path map: the compile commands then do not depend on where the tree
# lies, and ccache serves a rebuild from another checkout.
export DEB_BUILD_MAINT_OPTIONS="hardening=+all"
cxxflags=""
for flag in $(cd "$root" && dpkg-buildflags --get CXXFLAGS) $(cd "$root" && dpkg-buildflags --get CPPFLAGS); do
  [[ $flag == -g || $flag == -ffile-prefix-map=* ]] || cxxflags+="${cxxflags:+ }$flag"
done
ldflags="$(cd "$root" && dpkg-buildflags --get LDFLAGS)"
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
