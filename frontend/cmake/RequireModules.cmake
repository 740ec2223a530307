# Fails the page build early, with the fix, when the npm packages are not installed.
if(NOT EXISTS "${DIR}/node_modules/.bin/vite")
  message(FATAL_ERROR
    "The page's npm packages are missing (${DIR}/node_modules). "
    "Run scripts/install-deps.sh (or `make deps`) first.")
endif()
