# Builds probe targets one after the other and checks how each build ends
# (run by the layers tests with cmake -P):
#   -DBUILD_DIR=dir       the build tree
#   -DMUST_FAIL=t:h,...   each target t must fail because header h is not found
#   -DMUST_BUILD=t,...    each target t must build
# One line per probe says what it showed; the script fails at the end if any
# probe did not end as it must.
set(failed 0)

function(probe_build target out rc)
  execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} --target ${target}
    OUTPUT_VARIABLE output ERROR_VARIABLE output RESULT_VARIABLE result)
  set(${out} "${output}" PARENT_SCOPE)
  set(${rc} ${result} PARENT_SCOPE)
endfunction()

if(MUST_FAIL)
  string(REPLACE "," ";" probes "${MUST_FAIL}")
  foreach(probe IN LISTS probes)
    string(REPLACE ":" ";" parts "${probe}")
    list(GET parts 0 target)
    list(GET parts 1 header)
    probe_build(${target} output rc)
    string(REPLACE "." "\\." pattern "${header}")
    # The compiler's own words for a header it cannot find (GCC, then clang),
    # so a probe cannot pass because its build failed for another reason.
    if(NOT rc EQUAL 0 AND output MATCHES
       "${pattern}: No such file or directory|'${pattern}' file not found")
      message("${target}: ${header}: No such file or directory (as it must)")
    else()
      message("${target}: did not fail for want of ${header}:\n${output}")
      set(failed 1)
    endif()
  endforeach()
endif()

if(MUST_BUILD)
  string(REPLACE "," ";" probes "${MUST_BUILD}")
  foreach(target IN LISTS probes)
    probe_build(${target} output rc)
    if(rc EQUAL 0)
      message("${target}: builds (as it must)")
    else()
      message("${target}: does not build:\n${output}")
      set(failed 1)
    endif()
  endforeach()
endif()

if(failed)
  message(FATAL_ERROR "a layer probe did not end as it must")
endif()
