# Cross build for 32-bit ARM, hard float (Debian armhf) with Debian's cross
# compilers (crossbuild-essential-armhf) and the armhf multiarch libraries in
# /usr/lib/arm-linux-gnueabihf. Use: cmake -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake
set(NCX_CROSS_TRIPLET arm-linux-gnueabihf)
set(NCX_CROSS_PROCESSOR arm)
set(NCX_CROSS_QEMU qemu-arm-static)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
