// The ActionScript interpreter fuzzed: the input is the code of a frame
// action, of a function called from outside and of a button's press action.
#include <cstddef>
#include <cstdint>

#include "gameswf/gameswf_impl.h"
#include "gameswf/swf_test_support.h"

namespace {
// The callbacks discard their text, so scripts that trace or log heavily do not flood the fuzzer's
// output.
void quiet(bool, const char*) {}
void quiet_trace(const char*) {}
void quiet_fs(gameswf::character*, const char*, const char*) {}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Runs once per process. The handler is static because it stays registered for all later inputs.
  static bool init = [] {
    static swftest::recording_sound_handler sound;
    gameswf::set_sound_handler(&sound);
    gameswf::register_log_callback(quiet);
    gameswf::register_trace_callback(quiet_trace);
    gameswf::register_fscommand_callback(quiet_fs);
    return true;
  }();
  (void)init;
  using namespace swftest;
  bytes code(data, data + size);
  shape_builder s;
  s.rect(s.add_fill({0, {255, 0, 0}}), 0, 0, 2000, 2000);
  // The same bytes are placed in the button's action, the sprite's frame and both root frames, so
  // one input is run in several settings.
  bytes swf = movie({s.define(2, 1), define_button2(2, {{0x0F, 1, 1}}, {{0x0004, code}}),
                     define_sprite(3, 2, {do_action(code), show_frame(), show_frame(), end_tag()}),
                     place_object2(place(2).at_depth(1).named("b")), place_object2(place(3).at_depth(2).named("c")),
                     do_action(code), show_frame(), do_action(code), show_frame(), end_tag()},
                    100, 100, 2);
  // Player, definition and root are built afresh, so script state does not pass from one input to
  // the next.
  auto p = std::make_shared<gameswf::player>();
  auto def = std::make_shared<gameswf::movie_def_impl>();
  if (!def->read_from_memory(swf.data(), swf.size())) return 0;
  auto root = std::make_shared<gameswf::root>(p, def);
  root->advance(1);
  root->notify_mouse_touchBegan(100, 100);
  root->notify_mouse_touchEnd(100, 100);
  // Reaches script code only when the input has defined a function named f.
  root->call_method("f", {gameswf::as_value(1), gameswf::as_value("x")});
  root->advance(1);
  return 0;
}
