# The monitoring files under promtool: cmake -P CheckMonitoring.cmake with
# CHECK set to
#   rules    RULES (the alerting rules) and RULES_TEST (their unit tests);
#   metrics  SAMPLES, a folder of *.prom files as Tandrelctl writes them;
#   clean    SAMPLES emptied for the tests that write the samples;
#   recorded RECORDED (the monitoring folder): its tandrel.recorded.test.yml
#            is what series.py makes of recorded/*.series, and passes.
# PROMTOOL names the program if it is not on the PATH. Fails with a message
# per fault, promtool's own words included.
cmake_minimum_required(VERSION 3.20)

if(CHECK MATCHES "^(clean|metrics)$" AND NOT SAMPLES)
  message(FATAL_ERROR "CHECK=${CHECK} needs SAMPLES, the samples folder")
endif()
if(CHECK STREQUAL "clean")
  file(REMOVE_RECURSE "${SAMPLES}")
  file(MAKE_DIRECTORY "${SAMPLES}")
  return()
endif()

if(NOT PROMTOOL)
  find_program(PROMTOOL promtool)
endif()
if(NOT PROMTOOL)
  message(FATAL_ERROR "promtool not found: install Debian's prometheus package (scripts/common.sh does), "
                      "or give its path with -DPROMTOOL=")
endif()

set(faults "")
# A fault: text, and promtool's output indented below it. A function, not a
# macro, so that the output is never read as CMake code.
function(fault text output)
  string(STRIP "${output}" output)
  string(REPLACE "\n" "\n    " output "${output}")
  string(APPEND faults "  ${text}\n")
  if(NOT output STREQUAL "")
    string(APPEND faults "    ${output}\n")
  endif()
  set(faults "${faults}" PARENT_SCOPE)
endfunction()

if(CHECK STREQUAL "rules")
  # Duplicate rules count as faults too.
  execute_process(COMMAND "${PROMTOOL}" check rules --lint=all --lint-fatal "${RULES}"
                  OUTPUT_VARIABLE out ERROR_VARIABLE out RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    fault("promtool check rules ${RULES} ended with ${rc}:" "${out}")
  endif()
  execute_process(COMMAND "${PROMTOOL}" test rules "${RULES_TEST}"
                  OUTPUT_VARIABLE out ERROR_VARIABLE out RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    fault("promtool test rules ${RULES_TEST} ended with ${rc}:" "${out}")
  endif()
  if(faults)
    message(FATAL_ERROR "The alerting rules fail:\n${faults}")
  endif()
  message(STATUS "${RULES}: valid, and its unit tests pass")

elseif(CHECK STREQUAL "metrics")
  # An empty folder would pass every check: the writers must have left
  # something.
  file(GLOB samples "${SAMPLES}/*.prom")
  list(SORT samples)
  if(NOT samples)
    message(FATAL_ERROR "No metrics sample (*.prom) in ${SAMPLES}: the tests that write them "
                        "(TANDREL_METRICS_SAMPLES) wrote none")
  endif()
  foreach(sample ${samples})
    get_filename_component(name "${sample}" NAME)
    # promtool answers nothing for a clean file; anything it says (a lint
    # finding ends with 3, a parse error with 1) is a fault.
    execute_process(COMMAND "${PROMTOOL}" check metrics INPUT_FILE "${sample}"
                    OUTPUT_VARIABLE out ERROR_VARIABLE out RESULT_VARIABLE rc)
    string(STRIP "${out}" out)
    if(NOT rc EQUAL 0 OR NOT out STREQUAL "")
      fault("${name}: promtool check metrics ended with ${rc}:" "${out}")
      continue()
    endif()
    # promtool passes an empty file, which checks nothing.
    file(STRINGS "${sample}" sample_lines REGEX "^[a-zA-Z_:]" ENCODING UTF-8)
    if(sample_lines STREQUAL "")
      fault("${name}: no sample, only comments or nothing" "")
    endif()
  endforeach()
  if(faults)
    message(FATAL_ERROR "Metrics samples in ${SAMPLES} are not valid exposition text:\n${faults}")
  endif()
  list(LENGTH samples count)
  message(STATUS "${count} metrics samples in ${SAMPLES} pass promtool check metrics")

elseif(CHECK STREQUAL "recorded")
  find_program(PYTHON3 python3 REQUIRED)
  execute_process(COMMAND "${PYTHON3}" "${RECORDED}/series.py" tests "${RECORDED}/recorded" tandrel.rules.yml
                  OUTPUT_VARIABLE generated ERROR_VARIABLE out RESULT_VARIABLE rc)
  file(READ "${RECORDED}/tandrel.recorded.test.yml" committed)
  if(NOT rc EQUAL 0)
    fault("series.py tests ended with ${rc}:" "${out}")
  elseif(NOT generated STREQUAL committed)
    fault("${RECORDED}/tandrel.recorded.test.yml is not what monitoring/record-series.sh makes of recorded/*.series: "
          "run it again" "")
  endif()
  execute_process(COMMAND "${PROMTOOL}" test rules "${RECORDED}/tandrel.recorded.test.yml"
                  OUTPUT_VARIABLE out ERROR_VARIABLE out RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    fault("promtool test rules tandrel.recorded.test.yml ended with ${rc}:" "${out}")
  endif()
  if(faults)
    message(FATAL_ERROR "The rules on the recorded series fail:\n${faults}")
  endif()
  message(STATUS "the rules raise exactly each recorded scenario's alerts")

else()
  message(FATAL_ERROR "CHECK must be rules, metrics, recorded or clean, not '${CHECK}'")
endif()
