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
set(LINKSIFT_GENERATOR "" CACHE FILEPATH
    "The benchmarks' gen_capture of the build machine, for larger captures to compare")
function(linksift_add_wine_tests)
  if(NOT LINKSIFT_WINE64)
    return()
  endif()
  find_package(Python3 COMPONENTS Interpreter REQUIRED)
  # A prefix of its own: the test starts its Wine server without root's
  # right to override permissions.
  add_test(NAME wine_runs
    COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tests/windows/wine_run_test.py
            ${LINKSIFT_WINE64} ${CMAKE_BINARY_DIR}/wine-prefix-runs $<TARGET_FILE:linksift>
            ${PROJECT_SOURCE_DIR} ${CMAKE_OBJDUMP} "${LINKSIFT_REFERENCE_BINARY}"
            "${LINKSIFT_GENERATOR}")
  set_tests_properties(wine_runs PROPERTIES TIMEOUT 900)
  # The screen log in a console, as tmux shows the terminal Wine makes the
  # program's console; skipped where tmux is missing.
  add_test(NAME wine_console
    COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tests/windows/wine_console_test.py
            ${LINKSIFT_WINE64} ${CMAKE_BINARY_DIR}/wine-prefix $<TARGET_FILE:linksift>
            ${PROJECT_SOURCE_DIR} "${LINKSIFT_REFERENCE_BINARY}")
  set_tests_properties(wine_console PROPERTIES TIMEOUT 300 SKIP_RETURN_CODE 77)
  # The zip as a user gets it, its program run where it was unpacked.
  add_test(NAME package_zip
    COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tests/windows/package_zip_test.py
            ${CMAKE_CPACK_COMMAND} ${CMAKE_BINARY_DIR} ${PROJECT_VERSION} ${LINKSIFT_WINE64}
            ${CMAKE_BINARY_DIR}/wine-prefix ${PROJECT_SOURCE_DIR})
  set_tests_properties(package_zip PROPERTIES TIMEOUT 600)
  if(NOT LINKSIFT_REFERENCE_BINARY)
    message(STATUS "wine_runs compares with the golden files only: set LINKSIFT_REFERENCE_BINARY "
                   "to a linksift of this machine to compare generated captures too")
  endif()
endfunction()
