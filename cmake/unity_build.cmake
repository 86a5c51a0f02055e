# Test programs are compiled as unity builds: each of their source files parses
# the same fixtures, GoogleTest and our headers again, and that repeated parsing
# was most of a cold build's time. The batches stay small so that a build on many
# processors still has enough to do at once, and so that a compile error still
# points into a file small enough to read.
#
# velmora_unity_test_programs(DIRECTORY) turns it on for every program and
# library defined under DIRECTORY but those listed below.

set(VELMORA_UNITY_BATCH_SIZE 8)

# Left as they are: the native copies of the helpers' own code (travik's and
# mirelle's files are compiled one by one for Windows, and their native builds
# should see them the same way), and test programs whose files each define
# helpers of the same name in an anonymous namespace.
set(VELMORA_NO_UNITY_TARGETS
  velmora_travik_core travik_core_tests worker_logic_tests
  campaigns_tests history_retry_tests json_tests mirelle_client_tests recordings_tests shell_tests
  store_record_tests)

function(velmora_unity_test_programs directory)
  velmora_collect_targets(${directory} targets)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    if(NOT type STREQUAL "EXECUTABLE" AND NOT type STREQUAL "STATIC_LIBRARY")
      continue()
    endif()
    if(target IN_LIST VELMORA_NO_UNITY_TARGETS)
      continue()
    endif()
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${VELMORA_UNITY_BATCH_SIZE})
  endforeach()
endfunction()
