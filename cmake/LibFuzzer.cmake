# Finds a clang++ that links libFuzzer targets with AddressSanitizer and UndefinedBehaviorSanitizer
# (the project compiler is g++; fuzz targets are built with clang++ directly). Sets DAQ_CLANGXX and
# DAQ_FUZZ_LINKS (ON or OFF); the link check runs once per build folder.
find_program(DAQ_CLANGXX NAMES clang++ clang++-16 clang++-15 clang++-14)
if(DAQ_CLANGXX AND NOT DEFINED DAQ_FUZZ_LINKS)
  # clang++ alone is not enough: the fuzzer and sanitizer runtimes come in a package of their own.
  set(probe_dir ${CMAKE_BINARY_DIR}/libfuzzer-probe)
  file(WRITE ${probe_dir}/probe.cpp
    "#include <cstddef>\n#include <cstdint>\nextern \"C\" int LLVMFuzzerTestOneInput(const uint8_t *, size_t) { return 0; }\n")
  execute_process(
    COMMAND ${DAQ_CLANGXX} -fsanitize=fuzzer,address,undefined ${probe_dir}/probe.cpp -o ${probe_dir}/probe
    RESULT_VARIABLE probe_result OUTPUT_QUIET ERROR_QUIET)
  if(probe_result EQUAL 0)
    set(DAQ_FUZZ_LINKS ON CACHE INTERNAL "clang++ links libFuzzer targets")
  else()
    set(DAQ_FUZZ_LINKS OFF CACHE INTERNAL "clang++ links libFuzzer targets")
  endif()
endif()
if(NOT DAQ_CLANGXX)
  set(DAQ_FUZZ_LINKS OFF)
endif()
