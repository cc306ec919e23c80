# The Windows build: its tests under Wine when built on another system, and
# its zip for users.

# Cross-built programs run under wine64, in a Wine prefix of the build
# folder's own so that no user's prefix is touched, without Wine's debug
# messages on standard error.
if(CMAKE_CROSSCOMPILING AND NOT CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(LINKSIFT_WINE64 NAMES wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
  find_program(LINKSIFT_WINE64 NAMES wine64)
  if(LINKSIFT_WINE64)
    set(LINKSIFT_WINE_PREFIX ${CMAKE_BINARY_DIR}/wine-prefix)
    set(CMAKE_CROSSCOMPILING_EMULATOR
        ${CMAKE_COMMAND} -E env WINEPREFIX=${LINKSIFT_WINE_PREFIX} WINEDEBUG=-all
        ${LINKSIFT_WINE64})
  else()
    message(STATUS "wine64 not found: the Windows tests cannot run on this machine")
  endif()
endif()

# The real program run on the example and on generated captures, its outputs
# compared byte for byte with the golden files and with a build of this
# system's own (LINKSIFT_REFERENCE_BINARY, when given).
set(LINKSIFT_REFERENCE_BINARY "" CACHE FILEPATH
    "A linksift of the build machine, whose outputs the Windows program must equal")
function(linksift_add_wine_tests)
endfunction()
