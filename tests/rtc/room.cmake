# Video room: the room service, its handlers, the video manager and the video window.

# One class member in a process of its own, driven by the room tests and the benchmark.
add_executable(rtc_room_peer ${CMAKE_CURRENT_LIST_DIR}/room_peer.cc)
target_link_libraries(rtc_room_peer PRIVATE tovel_rtc Threads::Threads)

if(TARGET tovel_test_support)
  tovel_add_gtest(rtc_room_gateway_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/room_gateway_test.cc
    LIBS tovel_test_support cpp-httplib
    LABELS janus TIMEOUT 180
    RESOURCE_LOCK janus_gateway)
  add_dependencies(rtc_room_gateway_test rtc_room_peer)
endif()

# The video window's picture and the video manager's routing (no gateway).
tovel_add_gtest(rtc_video_window_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/video_wnd_test.cc
  LIBS tovel_rtc
  LABELS unit TIMEOUT 60)

# The room against the scripted gateway (no real gateway needed).
if(TARGET tovel_test_support)
  tovel_add_gtest(rtc_room_scripted_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/room_scripted_test.cc
    LIBS tovel_rtc tovel_test_support
    LABELS unit TIMEOUT 120)
endif()

# The video window hosted in a native window of the window layer, read back from the screen.
if(TARGET duilib)
  tovel_add_gtest(rtc_video_window_gui_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/video_wnd_gui_test.cc
    LIBS tovel_rtc duilib
    LABELS gui TIMEOUT 60)
endif()
