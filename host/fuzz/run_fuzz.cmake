# Runs the host fuzz target for a bounded time (ctest's host_fuzz_control). Copies the committed
# seeds into the work corpus WORK, where the run adds what it finds, then fuzzes WORK with the
# committed regressions read beside it. Length: HOST_FUZZ_SECONDS from the environment, 15 s
# when unset.
set(seconds 15)
if(DEFINED ENV{HOST_FUZZ_SECONDS})
  if(NOT "$ENV{HOST_FUZZ_SECONDS}" MATCHES "^[1-9][0-9]*$")
    message(FATAL_ERROR "HOST_FUZZ_SECONDS must be a whole number of seconds, not '$ENV{HOST_FUZZ_SECONDS}'")
  endif()
  set(seconds $ENV{HOST_FUZZ_SECONDS})
endif()

file(MAKE_DIRECTORY ${WORK} ${ARTIFACTS})
file(GLOB seeds LIST_DIRECTORIES false ${SEEDS}/*)
file(COPY ${seeds} DESTINATION ${WORK})
set(dirs ${WORK})
if(IS_DIRECTORY ${SEEDS}/regressions)
  list(APPEND dirs ${SEEDS}/regressions)
endif()

execute_process(
  COMMAND ${FUZZER} -max_total_time=${seconds} -max_len=4096 -timeout=10 -rss_limit_mb=2048
          -print_final_stats=1 -dict=${DICT} -artifact_prefix=${ARTIFACTS}/ ${dirs}
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "host_fuzz_control failed (${rc}); the input that broke it is in ${ARTIFACTS}")
endif()
