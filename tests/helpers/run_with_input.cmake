# cmake -DEMULATOR=wine -DPROGRAM=x.exe -DINPUT=file -DMODE=file|pipe -P run_with_input.cmake
# Runs PROGRAM with INPUT as its standard input, given as the file itself or
# through a pipe, and fails unless it exits with 0. With a pipe it also fails
# when the writer could not deliver everything, i.e. PROGRAM stopped reading
# before the end of its input.

foreach(var EMULATOR PROGRAM INPUT MODE)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "${var} is not set")
  endif()
endforeach()

if(MODE STREQUAL "file")
  execute_process(COMMAND ${EMULATOR} ${PROGRAM}
                  INPUT_FILE ${INPUT}
                  RESULT_VARIABLE status
                  TIMEOUT 50)
elseif(MODE STREQUAL "pipe")
  execute_process(COMMAND ${CMAKE_COMMAND} -E cat ${INPUT}
                  COMMAND ${EMULATOR} ${PROGRAM}
                  RESULTS_VARIABLE statuses
                  TIMEOUT 50)
  # A time-out leaves one text for the whole pipeline in place of a status per process.
  list(LENGTH statuses count)
  if(count LESS 2)
    message(FATAL_ERROR "${PROGRAM} < ${INPUT} (pipe): ${statuses}")
  endif()
  list(GET statuses 0 writer_status)
  list(GET statuses 1 status)
  if(NOT writer_status STREQUAL "0")
    message(FATAL_ERROR "${PROGRAM} < ${INPUT} (pipe): the writer ended with '${writer_status}'; "
                        "the program did not read its input to the end")
  endif()
else()
  message(FATAL_ERROR "MODE must be file or pipe, not '${MODE}'")
endif()

if(NOT status STREQUAL "0")
  message(FATAL_ERROR "${PROGRAM} < ${INPUT} (${MODE}): exit status '${status}', expected 0")
endif()
