# echo_bench: CPU of one published stream through the peer-connection layer
# beside the same encoders bare in gst-launch-1.0, and the time from the
# gateway's answer to the first echoed frame. Starts its own gateway, so it
# needs the test support library.
if(TARGET tovel_test_support)
  add_executable(echo_bench echo_bench.cc)
  target_link_libraries(echo_bench PRIVATE tovel_rtc webrtc_pc tovel_test_support)
  target_include_directories(echo_bench PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests)
endif()
