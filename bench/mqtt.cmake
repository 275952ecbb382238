# bench_mqtt: 200 emulated RTMS controllers through Debian's mosquitto to a subscriber: values/s,
# latency, station CPU, catch-up after a broker outage counted against the archive, beside the
# ceiling of the same library publishing bare messages to the same broker.
if(TARGET daqhost AND TARGET daqhost_centre)
  add_executable(bench_mqtt ${CMAKE_CURRENT_LIST_DIR}/mqtt.cpp)
  target_include_directories(bench_mqtt PRIVATE ${PROJECT_SOURCE_DIR}/host/src)
  target_link_libraries(bench_mqtt PRIVATE oscada_host sparkplug_proto PkgConfig::MOSQUITTO SQLite::SQLite3)
  target_compile_definitions(bench_mqtt PRIVATE DAQHOST="$<TARGET_FILE:daqhost>" MODULE_DIR="${DAQ_MODULE_DIR}")
  add_dependencies(bench_mqtt daqhost rtms_module)
endif()
