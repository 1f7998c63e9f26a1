# Sourced by the packaging scripts: Debian's build flags (dpkg-buildflags,
# with every hardening feature) in the environment, where CMake takes them
# at its first configure. CMake has no CPPFLAGS, so they go with the
# compiler flags. For a cross build, DEB_HOST_ARCH is set first.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
eval "$(dpkg-buildflags --export=sh)"
export CFLAGS="$CFLAGS $CPPFLAGS" CXXFLAGS="$CXXFLAGS $CPPFLAGS"
