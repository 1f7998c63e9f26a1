# Debian's build flags for a packaging build: what dpkg-buildflags gives
# with every hardening feature (DEB_BUILD_MAINT_OPTIONS=hardening=+all:
# fortify, stack protector, stack clash protection, PIE, -z relro -z now),
# the optimisation and the file-prefix map that keeps the source path out
# of the binaries. On by default for a build that installs under /usr (as
# the packages do), so that `cmake -DCMAKE_INSTALL_PREFIX=/usr` and
# `cpack -G DEB` make hardened packages with nothing else set; a cross build
# takes the flags of its target architecture. Included right after
# project(), before any target.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(NCX_DEBIAN_BUILD_FLAGS_DEFAULT ON)
else()
  set(NCX_DEBIAN_BUILD_FLAGS_DEFAULT OFF)
endif()
option(NCX_DEBIAN_BUILD_FLAGS
       "Compile and link with Debian's build flags (dpkg-buildflags, hardening=+all); on by default when installing under /usr"
       ${NCX_DEBIAN_BUILD_FLAGS_DEFAULT})
if(NOT NCX_DEBIAN_BUILD_FLAGS)
  return()
endif()

find_program(NCX_DPKG_BUILDFLAGS dpkg-buildflags)
if(NOT NCX_DPKG_BUILDFLAGS)
  message(FATAL_ERROR "NCX_DEBIAN_BUILD_FLAGS needs dpkg-buildflags (package dpkg-dev)")
endif()
set(ncx_buildflags_env DEB_BUILD_MAINT_OPTIONS=hardening=+all)
if(CMAKE_CROSSCOMPILING)
  execute_process(COMMAND dpkg-architecture -t${CMAKE_LIBRARY_ARCHITECTURE} -qDEB_HOST_ARCH
                  OUTPUT_VARIABLE ncx_host_arch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(NOT ncx_host_arch)
    message(FATAL_ERROR "no Debian architecture for ${CMAKE_LIBRARY_ARCHITECTURE}")
  endif()
  list(APPEND ncx_buildflags_env DEB_HOST_ARCH=${ncx_host_arch})
endif()
foreach(flags CPPFLAGS CFLAGS CXXFLAGS LDFLAGS)
  # From the source folder: the file-prefix map names the folder it runs in.
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env ${ncx_buildflags_env} ${NCX_DPKG_BUILDFLAGS} --get ${flags}
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    OUTPUT_VARIABLE NCX_DEB_${flags} OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE ncx_failed)
  if(ncx_failed)
    message(FATAL_ERROR "dpkg-buildflags --get ${flags} failed")
  endif()
endforeach()
# CMake has no CPPFLAGS: they go with the compiler flags.
string(APPEND CMAKE_C_FLAGS " ${NCX_DEB_CFLAGS} ${NCX_DEB_CPPFLAGS}")
string(APPEND CMAKE_CXX_FLAGS " ${NCX_DEB_CXXFLAGS} ${NCX_DEB_CPPFLAGS}")
foreach(kind EXE SHARED MODULE)
  string(APPEND CMAKE_${kind}_LINKER_FLAGS " ${NCX_DEB_LDFLAGS}")
endforeach()
message(STATUS "Debian's build flags: ${NCX_DEB_CXXFLAGS} ${NCX_DEB_CPPFLAGS} ${NCX_DEB_LDFLAGS}")
