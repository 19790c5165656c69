# The page's own logic, driven in headless Chromium by node's test runner.
find_program(QUILLET_NODE node)
find_program(QUILLET_NPM npm)
if(QUILLET_NODE AND QUILLET_NPM)
  set(page_dir ${CMAKE_CURRENT_LIST_DIR})
  add_test(NAME page_logic
    COMMAND sh -c "[ -d node_modules/playwright-core ] || '${QUILLET_NPM}' ci --no-audit --no-fund || exit 1; exec '${QUILLET_NODE}' --test *.test.mjs"
    WORKING_DIRECTORY ${page_dir})
  set_tests_properties(page_logic PROPERTIES LABELS unit TIMEOUT 600)
else()
  message(WARNING "node or npm not found: the page tests are not registered")
endif()
