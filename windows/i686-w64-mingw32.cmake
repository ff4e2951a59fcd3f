# Cross toolchain for the real target: 32-bit x86 Windows, with Debian's mingw-w64 packages
# (g++-mingw-w64-i686, mingw-w64-i686-dev).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(COMX_CROSS_TRIPLE i686-w64-mingw32)
set(CMAKE_CXX_COMPILER ${COMX_CROSS_TRIPLE}-g++)
find_program(CMAKE_NM ${COMX_CROSS_TRIPLE}-nm REQUIRED)
find_program(CMAKE_OBJDUMP ${COMX_CROSS_TRIPLE}-objdump REQUIRED)
find_program(CMAKE_DLLTOOL ${COMX_CROSS_TRIPLE}-dlltool REQUIRED)

# Headers and import libraries come from the toolchain's own tree, never from the build host.
set(CMAKE_FIND_ROOT_PATH /usr/${COMX_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
