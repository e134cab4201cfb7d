# Cross build of the Windows x64 module with mingw-w64 (Debian's posix-threads variant, whose
# libstdc++ has std::thread and std::mutex, which the stand-in host core uses).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(PRYN_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${PRYN_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${PRYN_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${PRYN_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${PRYN_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The runtime goes into every binary, so the module and the test host run under wine (or on a
# bare Windows) without libgcc, libstdc++ or winpthread DLLs beside them.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Tests of the cross-built programs run under wine.
find_program(PRYN_WINE wine)
if(PRYN_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${PRYN_WINE})
endif()
