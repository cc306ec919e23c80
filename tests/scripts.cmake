# Tests written as scripts: the page of a hostile capture under Python's own
# HTML parser (standard library only).
add_test(NAME hostile_page
  COMMAND python3 ${PROJECT_SOURCE_DIR}/tests/hostile_page_test.py $<TARGET_FILE:linksift>)
