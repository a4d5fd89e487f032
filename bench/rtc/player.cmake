# player_bench: the media player's decoding path, its resampler and its HTTP
# stream, each beside a reference tool (ffmpeg, libswresample, curl) in one run.
if(TARGET tovel_test_support)
  tovel_pkg(PLAYER_BENCH_SWR libswresample libavutil)
  add_executable(player_bench player_bench.cc)
  target_link_libraries(player_bench PRIVATE tovel_rtc webrtc_pc tovel_test_support PkgConfig::PLAYER_BENCH_SWR)
  target_include_directories(player_bench PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests)
endif()
