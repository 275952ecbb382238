# bench_rtms_codec: decoding a full RTMS data message (15 zones, 6 classes) through readFrame
# and through the receive path of rtmsProcess, beside memcpy of the same bytes as the ceiling.
add_executable(bench_rtms_codec ${CMAKE_CURRENT_LIST_DIR}/rtms_codec.cpp)
target_link_libraries(bench_rtms_codec PRIVATE benchmark::benchmark rtms_protocol)
