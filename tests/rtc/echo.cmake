# The echo-test handler end to end: against a real gateway (media echoed back,
# statistics, an ICE path that cannot connect) and against a scripted gateway
# that answers with broken descriptions and candidates.
tovel_add_gtest(rtc_echo_gateway_test SOURCES echo_handler_gateway_test.cc
  LIBS tovel_rtc webrtc_pc tovel_test_support LABELS janus TIMEOUT 180
  RESOURCE_LOCK janus_gateway)
target_include_directories(rtc_echo_gateway_test PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tovel_rtc)
tovel_add_gtest(rtc_echo_scripted_test SOURCES echo_handler_scripted_test.cc
  LIBS tovel_rtc webrtc_pc tovel_test_support LABELS janus TIMEOUT 120)
target_include_directories(rtc_echo_scripted_test PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tovel_rtc)
tovel_add_gtest(rtc_global_render_test SOURCES global_render_test.cc
  LIBS tovel_rtc webrtc_pc LABELS unit TIMEOUT 60)
target_include_directories(rtc_global_render_test PRIVATE ${CMAKE_SOURCE_DIR})
