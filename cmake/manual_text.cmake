# Writes the manual page as a plain ASCII text file with CR LF line ends, for
# the Windows zip: cmake -DPAGE=man/linksift.1 -DOUT=linksift.txt -P manual_text.cmake
# The page is formatted with its Windows text (register W set to 1), without
# hyphenation, so that no word is broken across lines.
execute_process(COMMAND nroff -man -Tascii -rW1 ${PAGE}
                COMMAND col -bx
                OUTPUT_VARIABLE text
                RESULT_VARIABLE result)
if(NOT result EQUAL 0 OR text STREQUAL "")
  message(FATAL_ERROR "nroff and col could not format ${PAGE}")
endif()
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE ${OUT} "${text}")
