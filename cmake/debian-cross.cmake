# Shared part of the Debian cross toolchain files: NCX_CROSS_TRIPLET,
# NCX_CROSS_PROCESSOR and NCX_CROSS_QEMU are set by the file that includes
# this one.
#
# Debian's cross compilers look in the multiarch directories of the target
# (/usr/lib/<triplet>, /usr/include/<triplet>) by themselves, so there is no
# separate sysroot: the root is /, and CMake finds the target's libraries
# through CMAKE_LIBRARY_ARCHITECTURE.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${NCX_CROSS_PROCESSOR})
set(CMAKE_LIBRARY_ARCHITECTURE ${NCX_CROSS_TRIPLET})
set(CMAKE_C_COMPILER ${NCX_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${NCX_CROSS_TRIPLET}-g++)
set(PKG_CONFIG_EXECUTABLE ${NCX_CROSS_TRIPLET}-pkg-config CACHE FILEPATH "")

# GNUInstallDirs gives the multiarch library directory only to native
# builds; a package for the target needs it just the same.
set(CMAKE_INSTALL_LIBDIR lib/${NCX_CROSS_TRIPLET} CACHE PATH "Object code libraries (LIBDIR)")

# Only the target's libraries and packages, never the build machine's.
set(CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /lib/x86_64-linux-gnu)

# Test programs run under user-mode QEMU; binfmt is not needed, since CTest
# and gtest_discover_tests start them through the emulator. The target's
# dynamic loader and C library are the multiarch ones (libc6:<arch>, pulled
# in by the target's libraries) at the paths the programs name, so QEMU needs
# no -L. (With -L /usr/<triplet>, the cross toolchain's C library, QEMU 7.2
# hangs in the first pthread_join.)
find_program(NCX_CROSS_QEMU_PROGRAM ${NCX_CROSS_QEMU})
if(NCX_CROSS_QEMU_PROGRAM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${NCX_CROSS_QEMU_PROGRAM})
endif()

# libpoco-dev of a foreign architecture cannot be installed beside the build
# machine's (it pulls the MySQL client headers, which are not multiarch). The
# POCO headers are the same on every architecture, so the build machine's
# libpoco-dev gives the headers and the target's runtime libraries
# (libpocofoundation80, libpocoxml80) the code: a small package
# configuration in cmake/poco-multiarch ties them together. The target's own
# libpoco-dev is used where it is installed.
if(NOT EXISTS /usr/lib/${NCX_CROSS_TRIPLET}/cmake/Poco/PocoConfig.cmake)
  set(Poco_DIR ${CMAKE_CURRENT_LIST_DIR}/poco-multiarch CACHE PATH "POCO package configuration")
endif()
