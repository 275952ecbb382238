# bench_web_chart: the 7-day chart of 16 zones drawn by the station, beside printing its points,
# and its time to first draw in headless Chromium beside a page without it.
if(TARGET daqhost_web)
  find_package(nlohmann_json 3 REQUIRED)
  add_executable(bench_web_chart ${CMAKE_CURRENT_LIST_DIR}/web_chart.cpp)
  target_include_directories(bench_web_chart PRIVATE ${PROJECT_SOURCE_DIR}/host/src ${PROJECT_SOURCE_DIR}/host/tests)
  target_link_libraries(bench_web_chart PRIVATE benchmark::benchmark daqhost_web oscada_host nlohmann_json::nlohmann_json)
endif()
