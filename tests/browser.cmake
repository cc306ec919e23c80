# The page in a real browser: headless Chromium renders links2.htm of the
# example and of a hostile capture; without Chromium the test is skipped.
add_test(NAME browser_page
  COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/tests/browser_test.py
          $<TARGET_FILE:linksift> ${CMAKE_CURRENT_SOURCE_DIR})
# The script exits with 77 when it finds no Chromium and says why in its
# output. CTest does not show the output of a skipped test, so the reason is
# also given here, once, when the build is configured; like the script, this
# looks on PATH only.
set_tests_properties(browser_page PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 600)
find_program(LINKSIFT_CHROMIUM_PROGRAM NAMES chromium chromium-browser NO_CMAKE_SYSTEM_PATH)
if(NOT LINKSIFT_CHROMIUM_PROGRAM AND NOT DEFINED ENV{LINKSIFT_CHROMIUM})
  message(STATUS "browser_page will be skipped: no chromium or chromium-browser on PATH "
                 "(apt-get install chromium, or set LINKSIFT_CHROMIUM when the tests run)")
endif()
