# Run in script mode: `npm ci` in DIR unless node_modules was installed from the current
# lock file (npm writes node_modules/.package-lock.json at each install), then touch STAMP.
set(installed ${DIR}/node_modules/.package-lock.json)
if(NOT EXISTS ${installed} OR ${DIR}/package-lock.json IS_NEWER_THAN ${installed})
  message(STATUS "npm ci in ${DIR}")
  execute_process(COMMAND ${NPM} ci --no-audit --no-fund
                  WORKING_DIRECTORY ${DIR} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "npm ci failed in ${DIR} (${rc})")
  endif()
endif()
file(TOUCH ${STAMP})
