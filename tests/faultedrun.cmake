# Runs a test program with the fault-injection library preloaded, as `cmake -P` with these set:
#   PROGRAM   the test program, and ARGS its arguments (a list)
#   LIBRARY   the library; SETTINGS its FAULT_ settings (a list); TALLY where it tallies
#   INJECTED  the faults that must have been injected, as the tally names them (a list)
# Fails if the program fails, or if a fault it was meant to bring about never happened; where
# every test of the run skipped, as on a machine without what they need, says so and skips.
file(REMOVE "${TALLY}")
execute_process(
    COMMAND ${CMAKE_COMMAND} -E env LD_PRELOAD=${LIBRARY} FAULT_TALLY=${TALLY} ASAN_OPTIONS=verify_asan_link_order=0
            ${SETTINGS} ${PROGRAM} ${ARGS}
    RESULT_VARIABLE status
    OUTPUT_VARIABLE output
    ERROR_VARIABLE errors)
message("${output}${errors}")
if(NOT status EQUAL 0)
    message(FATAL_ERROR "${PROGRAM} failed under ${SETTINGS}: ${status}")
endif()
if(output MATCHES "\\[  SKIPPED \\]" AND NOT output MATCHES "\\[  PASSED  \\] [1-9]")
    message("every test of the run skipped")
    return()
endif()
file(STRINGS "${TALLY}" lines)
foreach(fault IN LISTS INJECTED)
    set(found OFF)
    foreach(line IN LISTS lines)
        if(line MATCHES "^${fault} [1-9]")
            set(found ON)
        endif()
    endforeach()
    if(NOT found)
        message(FATAL_ERROR "no ${fault} was injected under ${SETTINGS}")
    endif()
endforeach()
