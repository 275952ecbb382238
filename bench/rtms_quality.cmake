# bench_rtms_quality: the detector health rules and the quality marking of 800 emulated RTMS
# controllers x 8 zones at 1 message/s, with and without them side by side, in simulated time.
if(TARGET oscada_host AND DEFINED RTMS_MODULE_SOURCES)
  add_executable(bench_rtms_quality ${CMAKE_CURRENT_LIST_DIR}/rtms_quality.cpp ${RTMS_MODULE_SOURCES})
  target_include_directories(bench_rtms_quality PRIVATE ${PROJECT_SOURCE_DIR}/rtms)
  target_link_libraries(bench_rtms_quality PRIVATE daq_skeleton rtms_protocol oscada_host)
endif()
