# The page of a run as a script: under Python's own HTML parser (standard
# library only), then in headless Chromium, a stage the script skips with a
# message where it finds no Chromium.
add_test(NAME page
  COMMAND python3 ${PROJECT_SOURCE_DIR}/tests/page_test.py
          $<TARGET_FILE:linksift> ${PROJECT_SOURCE_DIR})
set_tests_properties(page PROPERTIES TIMEOUT 600)
# CTest shows the script's output only when it fails, so the skipped stage is
# also named here, once, when the build is configured; like the script, this
# looks on PATH only.
find_program(LINKSIFT_CHROMIUM_PROGRAM NAMES chromium chromium-browser NO_CMAKE_SYSTEM_PATH)
if(NOT LINKSIFT_CHROMIUM_PROGRAM AND NOT DEFINED ENV{LINKSIFT_CHROMIUM})
  message(STATUS "the page test will skip its browser stage: no chromium or chromium-browser "
                 "on PATH (apt-get install chromium, or set LINKSIFT_CHROMIUM when the tests run)")
endif()
