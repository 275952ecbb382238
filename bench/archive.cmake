# bench_archive: the cost of archiving a large station (38400 attributes, a value a second each) and
# one attribute's day read back from a year of data, beside plain SQLite with a row per value.
find_package(SQLite3 REQUIRED)
add_executable(bench_archive ${CMAKE_CURRENT_LIST_DIR}/archive.cpp)
target_include_directories(bench_archive PRIVATE ${PROJECT_SOURCE_DIR}/host/src)
target_link_libraries(bench_archive PRIVATE benchmark::benchmark oscada_host daqhost_ctl SQLite::SQLite3)
