# capture_bench: CPU of a 1280x720 25 fps capture to FLV (openh264 through the
# capture) beside the same openh264 settings bare in gst-launch-1.0, on the
# same frames, in one run.
add_executable(capture_bench capture_bench.cc)
target_link_libraries(capture_bench PRIVATE tovel_rtc webrtc_pc)
target_include_directories(capture_bench PRIVATE ${CMAKE_SOURCE_DIR})
