# The zip for Windows users (`cpack` in the build tree of the Windows build):
# one folder with linksift.exe, the manual and the licence as text files, and
# the example capture with the page's background picture beside it, ready to
# be run.

find_program(LINKSIFT_NROFF nroff)
find_program(LINKSIFT_COL col)
if(NOT LINKSIFT_NROFF OR NOT LINKSIFT_COL)
  message(FATAL_ERROR "the Windows zip needs nroff and col for its manual "
                      "(apt-get install groff-base bsdextrautils)")
endif()
set(LINKSIFT_MANUAL_TEXT ${PROJECT_BINARY_DIR}/linksift.txt)
add_custom_command(OUTPUT ${LINKSIFT_MANUAL_TEXT}
  COMMAND ${CMAKE_COMMAND} -DPAGE=${LINKSIFT_MANUAL_PAGE}
          -DOUT=${LINKSIFT_MANUAL_TEXT} -P ${CMAKE_CURRENT_LIST_DIR}/manual_text.cmake
  DEPENDS ${LINKSIFT_MANUAL_PAGE} ${CMAKE_CURRENT_LIST_DIR}/manual_text.cmake
  COMMENT "Formatting the manual as text")
add_custom_target(linksift_manual_text ALL DEPENDS ${LINKSIFT_MANUAL_TEXT})

# The licence with CR LF line ends, as a text file Windows opens.
set(LINKSIFT_LICENSE_TEXT ${PROJECT_BINARY_DIR}/LICENSE.txt)
add_custom_command(OUTPUT ${LINKSIFT_LICENSE_TEXT}
  COMMAND ${CMAKE_COMMAND} -DIN=${PROJECT_SOURCE_DIR}/LICENSE -DOUT=${LINKSIFT_LICENSE_TEXT}
          -P ${CMAKE_CURRENT_LIST_DIR}/crlf_text.cmake
  DEPENDS ${PROJECT_SOURCE_DIR}/LICENSE ${CMAKE_CURRENT_LIST_DIR}/crlf_text.cmake
  COMMENT "Writing the licence as a Windows text file")
add_custom_target(linksift_license_text ALL DEPENDS ${LINKSIFT_LICENSE_TEXT})

install(TARGETS linksift RUNTIME DESTINATION .)
install(FILES ${LINKSIFT_MANUAL_TEXT} ${LINKSIFT_LICENSE_TEXT} DESTINATION .)
install(FILES ${PROJECT_SOURCE_DIR}/examples/links.txt DESTINATION example)
install(FILES ${PROJECT_SOURCE_DIR}/examples/data/back_normal.jpg DESTINATION example/data)

set(CPACK_PACKAGE_NAME linksift)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "linksift developers")
set(CPACK_PACKAGE_FILE_NAME linksift-${PROJECT_VERSION}-windows-x64)
set(CPACK_GENERATOR ZIP)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
