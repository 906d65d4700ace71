# Cross build for 64-bit Windows with Debian's MinGW-w64 toolchain (posix threads variant), whose
# programs run under Wine. Everything is linked statically so that a test binary needs no DLL
# beside it.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(OSKEL_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${OSKEL_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${OSKEL_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${OSKEL_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${OSKEL_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Cross-built tests run under Wine; oskel_test registers them with this emulator.
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
