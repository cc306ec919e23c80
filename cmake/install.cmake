# Install rules and the Debian package: the program, its manual page and the
# example capture with the page's background picture, the picture on its own;
# the package test.

# The manual page with the project's version in it.
set(LINKSIFT_MANUAL_PAGE ${PROJECT_BINARY_DIR}/linksift.1)
configure_file(${PROJECT_SOURCE_DIR}/man/linksift.1 ${LINKSIFT_MANUAL_PAGE} @ONLY)

if(WIN32)
  include(${CMAKE_CURRENT_LIST_DIR}/windows_package.cmake)
  return()
endif()

include(GNUInstallDirs)

install(TARGETS linksift RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${LINKSIFT_MANUAL_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# The page a run writes takes its background from data/back_normal.jpg beside
# it; the example keeps that layout so that it can be copied as it is.
install(FILES ${PROJECT_SOURCE_DIR}/examples/links.txt
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
install(FILES ${PROJECT_SOURCE_DIR}/examples/data/back_normal.jpg
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples/data)
# The same picture for the pages of one's own captures, to be copied into a
# data folder beside each page.
install(FILES ${PROJECT_SOURCE_DIR}/examples/data/back_normal.jpg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/linksift)

# The copyright notice in Debian's machine-readable form, and the changelog
# that a Debian package carries.
install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/changelog.in ${PROJECT_BINARY_DIR}/changelog @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/changelog DESTINATION ${CMAKE_INSTALL_DOCDIR})

# ---------------------------------------------------------------------------
# The Debian package: `cpack -G DEB` in the build tree.

set(CPACK_PACKAGE_NAME linksift)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "linksift developers")
set(CPACK_PACKAGE_CONTACT "linksift developers <linksift@users.noreply.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "harvest web links and mail addresses from packet-radio mailbox captures")
# The long description; CPack puts the summary above it and indents each line.
set(CPACK_PACKAGE_DESCRIPTION
    "linksift reads the capture of a session with a packet-radio mailbox (its
message lists, headers and bodies) and collects every web link and mail
address in it, each once, grouped under the sender and subject of its
message. It writes them at once to the screen, to a text list links2.txt
and to an HTML page links2.htm, with mailto: links for Internet addresses
and plain text for packet-radio mailbox addresses.")

set(CPACK_DEBIAN_PACKAGE_NAME linksift)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The program is shipped without its debugging sections.
set(CPACK_STRIP_FILES ON)

# A Debian package carries its manual pages and its changelog compressed.
# They are compressed in cpack's staging tree only, so that `cmake --install`
# still puts the plain files in place. A cpack older than 3.19 skips the step
# and packs the plain files, which man reads as well.
set(LINKSIFT_COMPRESS_PAGES_SCRIPT ${PROJECT_BINARY_DIR}/linksift_compress_pages.cmake)
file(WRITE ${LINKSIFT_COMPRESS_PAGES_SCRIPT} [=[
# Run by cpack before it packs its staging tree: compresses every manual page
# and the changelog in it as Debian does it (gzip -9n, so that the same file
# always gives the same bytes). Written by cmake/install.cmake.
find_program(LINKSIFT_GZIP gzip)
if(NOT LINKSIFT_GZIP)
  message(STATUS "gzip not found: manual pages and the changelog are packed uncompressed")
  return()
endif()
file(GLOB_RECURSE pages "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*.[1-9]")
list(FILTER pages INCLUDE REGEX "/share/man/man[1-9]/[^/]+\\.[1-9]$")
file(GLOB_RECURSE changelogs "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*changelog")
list(FILTER changelogs INCLUDE REGEX "/share/doc/[^/]+/changelog$")
list(APPEND pages ${changelogs})
foreach(page IN LISTS pages)
  execute_process(COMMAND ${LINKSIFT_GZIP} -9nf ${page} RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "gzip could not compress ${page}")
  endif()
endforeach()
]=])
set(CPACK_PRE_BUILD_SCRIPTS ${LINKSIFT_COMPRESS_PAGES_SCRIPT})

# The package's architecture is the one the program is built for: this
# machine's, or in a cross build the Debian name of the compiler's target.
find_program(LINKSIFT_DPKG dpkg)
find_program(LINKSIFT_DPKG_ARCHITECTURE dpkg-architecture)
if(CMAKE_CROSSCOMPILING)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -dumpmachine
                  OUTPUT_VARIABLE LINKSIFT_TARGET_TRIPLET
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(LINKSIFT_DPKG_ARCHITECTURE AND LINKSIFT_TARGET_TRIPLET)
    execute_process(COMMAND ${LINKSIFT_DPKG_ARCHITECTURE} -t ${LINKSIFT_TARGET_TRIPLET}
                            -qDEB_HOST_ARCH
                    OUTPUT_VARIABLE LINKSIFT_DEB_ARCHITECTURE
                    OUTPUT_STRIP_TRAILING_WHITESPACE
                    ERROR_QUIET
                    RESULT_VARIABLE LINKSIFT_DPKG_RESULT)
  else()
    message(STATUS "no dpkg-architecture: the package's architecture is left to cpack")
  endif()
elseif(LINKSIFT_DPKG)
  execute_process(COMMAND ${LINKSIFT_DPKG} --print-architecture
                  OUTPUT_VARIABLE LINKSIFT_DEB_ARCHITECTURE
                  OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE LINKSIFT_DPKG_RESULT)
endif()
if(LINKSIFT_DPKG_RESULT EQUAL 0 AND LINKSIFT_DEB_ARCHITECTURE)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${LINKSIFT_DEB_ARCHITECTURE})
endif()

# dpkg-shlibdeps names the libraries the program was linked against, with the
# versions it needs. Where it is missing, and in a cross build (it knows only
# this machine's libraries), the same libraries are named without versions,
# so that the package still installs its runtime with it.
find_program(LINKSIFT_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(LINKSIFT_DPKG_SHLIBDEPS AND NOT CMAKE_CROSSCOMPILING)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libgcc-s1, libstdc++6")
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/" "/build[^/]*/" "/_CPack_Packages/"
    "/examples/links2\\\\.(txt|htm)$" "/examples/links\\\\.tmp$")

include(CPack)

# ---------------------------------------------------------------------------
# The package test builds the package from this build tree and runs what it
# unpacks. It needs the Debian tools and cpack; elsewhere it is not offered.

if(LINKSIFT_TESTS)
  find_program(LINKSIFT_BASH bash)
  find_program(LINKSIFT_DPKG_DEB dpkg-deb)
  if(LINKSIFT_BASH AND LINKSIFT_DPKG_DEB AND EXISTS "${CMAKE_CPACK_COMMAND}")
    # The packaged program runs under the emulator in a cross build.
    add_test(NAME package_deb
             COMMAND ${LINKSIFT_BASH} ${PROJECT_SOURCE_DIR}/tests/package_test.sh
                     ${CMAKE_CPACK_COMMAND} ${PROJECT_BINARY_DIR}
                     ${PROJECT_VERSION} "${CPACK_DEBIAN_PACKAGE_ARCHITECTURE}"
                     ${CMAKE_CROSSCOMPILING_EMULATOR})
    # cpack brings the build tree up to date before it installs from it,
    # which takes long only when the tests are run on a stale tree.
    set_tests_properties(package_deb PROPERTIES TIMEOUT 600)
  else()
    message(STATUS "package test left out: needs bash, dpkg-deb and cpack")
  endif()
endif()
