# bench_web_page: the station page of 200 controllers and its live update, beside the floor of the
# same control requests sent straight to the request processing.
if(TARGET daqhost_web)
  add_executable(bench_web_page ${CMAKE_CURRENT_LIST_DIR}/web_page.cpp)
  target_include_directories(bench_web_page PRIVATE ${PROJECT_SOURCE_DIR}/host/src)
  target_link_libraries(bench_web_page PRIVATE benchmark::benchmark daqhost_web oscada_host)
endif()
