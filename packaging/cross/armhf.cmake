set(QUELVAR_TRIPLET arm-linux-gnueabihf)
set(QUELVAR_PROCESSOR armv7l)
set(QUELVAR_EMULATOR /usr/bin/qemu-arm-static)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain.cmake)
