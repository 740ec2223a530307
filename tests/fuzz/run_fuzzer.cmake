# cmake -DFUZZER=<binary> -DCORPUS=<seed folder> -DWORK=<scratch folder> [-DFLAGS=<flags>]
#   -P run_fuzzer.cmake
# Runs one harness over its seeds plus new inputs from a fixed seed; new inputs and any crash
# go to WORK, never into the committed corpus. TILTARA_FUZZ_SECONDS in the environment sets
# the time (default 20).
if(NOT EXISTS "${FUZZER}")
  message(FATAL_ERROR "${FUZZER} is missing: build the fuzz tree first (make fuzz)")
endif()
set(seconds 20)
if(DEFINED ENV{TILTARA_FUZZ_SECONDS})
  set(seconds $ENV{TILTARA_FUZZ_SECONDS})
endif()
separate_arguments(flags UNIX_COMMAND "${FLAGS}")
file(MAKE_DIRECTORY "${WORK}/corpus" "${WORK}/artifacts")
execute_process(
  COMMAND "${FUZZER}" ${flags} -seed=1 -max_total_time=${seconds} -timeout=10 -rss_limit_mb=2048
          -print_final_stats=1 -artifact_prefix=${WORK}/artifacts/ "${WORK}/corpus" "${CORPUS}"
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  file(GLOB found "${WORK}/artifacts/*")
  message(FATAL_ERROR "fuzzer failed (${rc}); inputs: ${found}")
endif()
