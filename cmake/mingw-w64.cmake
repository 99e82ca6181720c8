# Cross-compiling for 64-bit Windows with Debian's mingw-w64 (posix threads),
# running the results under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Executables carry their C++ runtime, so Wine needs no DLL beside them.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
find_program(NORV_WINE wine REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${NORV_WINE})
# LLD links each program in about a second where GNU ld takes minutes; GNU ld
# stays the fallback where LLD or Python is missing.
find_program(NORV_LLD ld.lld)
find_program(NORV_PYTHON3 python3 HINTS /usr/bin)
if(NORV_LLD AND NORV_PYTHON3)
  set(CMAKE_CXX_LINKER_LAUNCHER ${NORV_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/mingw-lld-link.py ${NORV_LLD})
endif()
