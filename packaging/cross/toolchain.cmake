# Cross build with Debian's cross toolchain and the target architecture's multiarch -dev packages
# (installed under /usr/lib/<triplet>). QUELVAR_TRIPLET and QUELVAR_PROCESSOR come from the
# per-architecture files beside this one.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${QUELVAR_PROCESSOR})
set(CMAKE_CXX_COMPILER ${QUELVAR_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${QUELVAR_TRIPLET})
set(PKG_CONFIG_EXECUTABLE ${QUELVAR_TRIPLET}-pkg-config CACHE FILEPATH "")
# The target's packages live in the host's own tree, so nothing is re-rooted; only the host's
# x86 libraries must never be picked, and the multiarch paths come first by CMAKE_LIBRARY_ARCHITECTURE.
set(CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /lib/x86_64-linux-gnu)
# Test programs (and gtest's test listing) run under user-mode emulation, called directly: no binfmt.
set(CMAKE_CROSSCOMPILING_EMULATOR ${QUELVAR_EMULATOR})
