# bench_twilight: the twilight calculator's day beside libnova's rise/set for the same four horizons.
# libnova (Debian's libnova-dev) is optional: without it only our figure is measured.
find_path(LIBNOVA_INCLUDE_DIR libnova/solar.h)
find_library(LIBNOVA_LIBRARY nova)

add_executable(bench_twilight ${CMAKE_CURRENT_LIST_DIR}/twilight.cpp)
target_link_libraries(bench_twilight PRIVATE benchmark::benchmark twilight_calc)
if(LIBNOVA_INCLUDE_DIR AND LIBNOVA_LIBRARY)
  target_include_directories(bench_twilight PRIVATE ${LIBNOVA_INCLUDE_DIR})
  target_link_libraries(bench_twilight PRIVATE ${LIBNOVA_LIBRARY})
  target_compile_definitions(bench_twilight PRIVATE HAVE_LIBNOVA)
else()
  message(STATUS "libnova not found: bench_twilight runs without its peer")
endif()
