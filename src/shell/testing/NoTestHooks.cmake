# Run in script mode: fails when PROGRAM holds the names of the test hooks' variables, and
# when CONTROL (the test build) does not, which would mean this look finds nothing.
foreach(pair "PROGRAM;0" "CONTROL;1")
  list(GET pair 0 var)
  list(GET pair 1 want)
  file(STRINGS ${${var}} hits REGEX "KELVANTO_TEST_(REPORT|PROBE)")
  list(LENGTH hits n)
  if(want EQUAL 0 AND n GREATER 0)
    message(FATAL_ERROR "${${var}} carries test hooks: ${hits}")
  elseif(want EQUAL 1 AND n EQUAL 0)
    message(FATAL_ERROR "${${var}} shows no test hooks: the check cannot see them")
  endif()
endforeach()
