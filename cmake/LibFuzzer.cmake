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

# daq_fuzz_executable(NAME <name> OUTPUT <path> SOURCES <src>... FLAGS <flag>... [WARNINGS <flag>...]
#                     LIBS <lib>... RELATIVE_TO <dir> DESCRIPTION <text>)
# Builds a libFuzzer target with clang++: one object per source in obj/ of the current build
# folder, so the sanitized build runs in parallel and rebuilds only what changed (the compiler's
# dependency files track the headers), then links them with the fuzzer runtime. Object names are
# the source paths relative to RELATIVE_TO; DESCRIPTION names the target in the build messages.
function(daq_fuzz_executable)
  cmake_parse_arguments(PARSE_ARGV 0 ARG "" "NAME;OUTPUT;RELATIVE_TO;DESCRIPTION"
                        "SOURCES;FLAGS;WARNINGS;LIBS")
  set(obj_dir ${CMAKE_CURRENT_BINARY_DIR}/obj)
  file(MAKE_DIRECTORY ${obj_dir})
  set(objects)
  foreach(src ${ARG_SOURCES})
    file(RELATIVE_PATH rel ${ARG_RELATIVE_TO} ${src})
    string(REPLACE "/" "_" obj ${rel})
    set(obj ${obj_dir}/${obj}.o)
    add_custom_command(
      OUTPUT ${obj}
      COMMAND ${DAQ_CLANGXX} ${ARG_FLAGS} -fsanitize=fuzzer-no-link ${ARG_WARNINGS}
              -MD -MF ${obj}.d -c ${src} -o ${obj}
      DEPENDS ${src}
      DEPFILE ${obj}.d
      COMMENT "Compiling ${rel} for ${ARG_DESCRIPTION} with clang++"
      VERBATIM)
    list(APPEND objects ${obj})
  endforeach()
  add_custom_command(
    OUTPUT ${ARG_OUTPUT}
    COMMAND ${DAQ_CLANGXX} -fsanitize=fuzzer,address,undefined ${objects} ${ARG_LIBS} -o ${ARG_OUTPUT}
    DEPENDS ${objects}
    COMMENT "Linking fuzz target ${ARG_NAME}"
    VERBATIM)
endfunction()

# daq_fuzz_test(NAME <test> FUZZER <path> SEEDS <dir> WORK <dir> ARTIFACTS <dir> DICT <file>
#               RUNNER <script> SECONDS_VAR <env-var> [DEFAULT_SECONDS <n>])
# Registers a bounded ctest run (label "fuzz") of a fuzz target through the RUNNER script. The
# environment variable SECONDS_VAR of ctest sets the length of the run (DEFAULT_SECONDS, 15, when
# unset); the ctest time-out allows the length set when configuring, plus a minute.
function(daq_fuzz_test)
  cmake_parse_arguments(PARSE_ARGV 0 ARG ""
                        "NAME;FUZZER;SEEDS;WORK;ARTIFACTS;DICT;RUNNER;SECONDS_VAR;DEFAULT_SECONDS" "")
  set(seconds 15)
  if(DEFINED ARG_DEFAULT_SECONDS)
    set(seconds ${ARG_DEFAULT_SECONDS})
  endif()
  if(DEFINED ENV{${ARG_SECONDS_VAR}} AND "$ENV{${ARG_SECONDS_VAR}}" MATCHES "^[1-9][0-9]*$")
    set(seconds $ENV{${ARG_SECONDS_VAR}})
  endif()
  add_test(NAME ${ARG_NAME}
    COMMAND ${CMAKE_COMMAND}
            -DFUZZER=${ARG_FUZZER}
            -DSEEDS=${ARG_SEEDS}
            -DWORK=${ARG_WORK}
            -DARTIFACTS=${ARG_ARTIFACTS}
            -DDICT=${ARG_DICT}
            -P ${ARG_RUNNER})
  math(EXPR timeout "${seconds} + 60")
  set_tests_properties(${ARG_NAME} PROPERTIES LABELS fuzz TIMEOUT ${timeout})
endfunction()
