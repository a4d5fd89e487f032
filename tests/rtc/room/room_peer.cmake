# One class member in a process of its own: driven by the room tests and the benchmark, and
# the demo's second member (scripts/run.sh), so it is built with or without the tests.
add_executable(rtc_room_peer ${CMAKE_CURRENT_LIST_DIR}/room_peer.cc)
target_link_libraries(rtc_room_peer PRIVATE tovel_rtc Threads::Threads)
