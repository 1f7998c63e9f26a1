# Cross build for 64-bit ARM (Debian arm64) with Debian's cross compilers
# (crossbuild-essential-arm64) and the arm64 multiarch libraries in
# /usr/lib/aarch64-linux-gnu. Use: cmake -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
set(NCX_CROSS_TRIPLET aarch64-linux-gnu)
set(NCX_CROSS_PROCESSOR aarch64)
set(NCX_CROSS_QEMU qemu-aarch64-static)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
