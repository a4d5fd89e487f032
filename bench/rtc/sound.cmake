# sound_bench: CPU of the voice engine's 10 ms mixing with 1, 8 and 32 cached
# sounds playing (and at tempo 1.5) beside `sox -m` mixing the same files, and
# the decode pool's throughput on 50 MP3 files beside two parallel ffmpeg jobs.
add_executable(sound_bench sound_bench.cc)
target_link_libraries(sound_bench PRIVATE tovel_rtc webrtc_pc)
target_include_directories(sound_bench PRIVATE ${CMAKE_SOURCE_DIR})
