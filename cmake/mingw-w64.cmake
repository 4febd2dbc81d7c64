# Cross build for 64-bit Windows with Debian's mingw-w64 (POSIX threads flavour).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# Static, so that the .exe needs no mingw DLLs beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
# At -O0 mingw's assembler cannot take a Beast translation unit.
set(CMAKE_CXX_FLAGS_DEBUG_INIT "-Og -g")
# The header-only libraries come from a staged include folder, as targets of the names their
# own packages give them; see mingw-w64-libraries.cmake.
set(CMAKE_PROJECT_mirrovane_INCLUDE ${CMAKE_CURRENT_LIST_DIR}/mingw-w64-libraries.cmake)
