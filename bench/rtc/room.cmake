# Video room on a local gateway: time to the first remote frame and CPU per subscribed stream
# with 1, 4 and 8 publishers (uses the gateway fixture and the room_peer helper of the tests).
if(TARGET tovel_test_support AND TARGET rtc_room_peer)
  add_executable(rtc_room_bench ${CMAKE_CURRENT_LIST_DIR}/room_bench.cc)
  target_link_libraries(rtc_room_bench PRIVATE tovel_test_support cpp-httplib Threads::Threads)
  target_compile_definitions(rtc_room_bench PRIVATE TOVEL_BIN_DIR="${CMAKE_BINARY_DIR}/bin")
  add_dependencies(rtc_room_bench rtc_room_peer)
endif()

# A whole class of members kept running for minutes: each member's resident memory over time.
if(TARGET tovel_test_support AND TARGET rtc_room_peer)
  add_executable(rtc_soak_bench ${CMAKE_CURRENT_LIST_DIR}/soak_bench.cc)
  target_link_libraries(rtc_soak_bench PRIVATE tovel_test_support cpp-httplib Threads::Threads)
  target_compile_definitions(rtc_soak_bench PRIVATE TOVEL_BIN_DIR="${CMAKE_BINARY_DIR}/bin")
  add_dependencies(rtc_soak_bench rtc_room_peer)
endif()
