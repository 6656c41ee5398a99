# Compile through ccache when it is installed. The scripts set CCACHE_BASEDIR to
# the repository root so a fresh clone elsewhere reuses earlier compilations.
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_C_COMPILER_LAUNCHER "${CCACHE_PROGRAM}")
  set(CMAKE_CXX_COMPILER_LAUNCHER "${CCACHE_PROGRAM}")
endif()
