set(QUELVAR_TRIPLET aarch64-linux-gnu)
set(QUELVAR_PROCESSOR aarch64)
set(QUELVAR_EMULATOR /usr/bin/qemu-aarch64-static)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain.cmake)
