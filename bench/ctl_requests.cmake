# bench_ctl_requests: control requests per second over the station's socket with 1, 8 and 64
# connections and the latency of 2000 paced clients, beside a bare Unix-socket echo server.
find_package(Threads REQUIRED)
if(TARGET daqhost)
  add_executable(bench_ctl_requests ${CMAKE_CURRENT_LIST_DIR}/ctl_requests.c)
  target_link_libraries(bench_ctl_requests PRIVATE Threads::Threads)
  target_compile_definitions(bench_ctl_requests PRIVATE DAQHOST="$<TARGET_FILE:daqhost>" MODULE_DIR="${DAQ_MODULE_DIR}")
  add_dependencies(bench_ctl_requests daqhost bright_module)
endif()
