# conversion_bench: Wav2Mp3 beside `lame -b 16` and Mp3ToWav beside
# `ffmpeg -ac 1 -ar 16000`, on the same 10-minute files, in one run.
add_executable(conversion_bench conversion_bench.cc)
target_link_libraries(conversion_bench PRIVATE tovel_rtc webrtc_pc)
target_include_directories(conversion_bench PRIVATE ${CMAKE_SOURCE_DIR})
