// Movie reader fuzzed with the handlers attached: load (all at once and
// deferred), advance frames, draw, touch.
#include <cstddef>
#include <cstdint>

#include "gameswf/gameswf_impl.h"
#include "gameswf/swf_test_support.h"

namespace {
// Log and trace lines are dropped, since malformed input can produce them on every run.
void quiet(bool, const char*) {}
void quiet_trace(const char*) {}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The handlers are set up once per process and serve every later input. The sound handler is
  // static because it must outlive this lambda.
  static auto* raster = [] {
    auto* r = new swftest::raster_handler(64, 64);
    gameswf::set_render_handler(r);
    static swftest::recording_sound_handler sound;
    gameswf::set_sound_handler(&sound);
    gameswf::register_log_callback(quiet);
    gameswf::register_trace_callback(quiet_trace);
    return r;
  }();
  // Each input is read twice, at once (0) and deferred (1). An input refused in one mode is still
  // tried in the other.
  for (int flag : {0, 1}) {
    gameswf::player::set_create_load_flag(flag);
    auto p = std::make_shared<gameswf::player>();
    auto def = std::make_shared<gameswf::movie_def_impl>();
    if (!def->read_from_memory(data, size)) continue;
    auto root = std::make_shared<gameswf::root>(p, def);
    root->set_repeat(flag == 0);
    for (int i = 0; i < 4; i++) {
      root->advance(0.1f);
      root->display();
    }
    for (int y : {0, 500, 4000})
      for (int x : {0, 500, 4000}) {
        // A move is sent only when the touch was taken, but the end is sent regardless.
        if (root->notify_mouse_touchBegan(x, y)) root->notify_mouse_touchMoved(x + 10, y);
        root->notify_mouse_touchEnd(x, y);
      }
    // Going back after playing covers rewinding a timeline that has already advanced.
    root->goto_frame(0);
    root->display();
  }
  (void)raster;
  return 0;
}
