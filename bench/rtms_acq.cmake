# bench_rtms_acq: the RTMS acquisition task against simulated sensors on loopback: CPU of one
# connected controller, controllers held on two cores, message latency; polling loop and idle
# wait side by side, beside the ceiling of a thread blocked in poll.
if(TARGET oscada_host AND DEFINED RTMS_MODULE_SOURCES)
  add_executable(bench_rtms_acq ${CMAKE_CURRENT_LIST_DIR}/rtms_acq.cpp ${RTMS_MODULE_SOURCES})
  target_include_directories(bench_rtms_acq PRIVATE ${PROJECT_SOURCE_DIR}/rtms)
  target_link_libraries(bench_rtms_acq PRIVATE daq_skeleton rtms_protocol oscada_host)
endif()
