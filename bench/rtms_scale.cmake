# bench_rtms_scale: the station at field scale (8 zones, archived, the control socket): a burst of
# starts beside running controllers, controllers held on two cores, memory, idle cost, latency.
if(TARGET oscada_host AND TARGET daqhost_ctl AND DEFINED RTMS_MODULE_SOURCES)
  add_executable(bench_rtms_scale ${CMAKE_CURRENT_LIST_DIR}/rtms_scale.cpp ${RTMS_MODULE_SOURCES})
  target_include_directories(bench_rtms_scale PRIVATE ${PROJECT_SOURCE_DIR}/rtms ${PROJECT_SOURCE_DIR}/host/src
                                                      ${PROJECT_SOURCE_DIR}/host/daqhost)
  target_link_libraries(bench_rtms_scale PRIVATE daq_skeleton rtms_protocol oscada_host daqhost_ctl SQLite::SQLite3)
endif()
