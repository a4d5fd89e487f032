// The player: process-wide settings and hooks, loading a movie into a root,
// the root's frame loop, drawing, touches and the object collector.
#include <atomic>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "gameswf/gameswf_impl.h"
#include "gameswf/tu_file.h"
#include "scripting/lua-bindings/manual/CCLuaValue.h"

namespace gameswf {

namespace {
// These settings are atomic, so one thread may change them while another loads or draws; each is
// read on its own, with no ordering between them.
std::atomic<int> g_create_load_flag{LOAD_ALL};
std::atomic<bool> g_case_insensitive{true};
std::atomic<bool> g_builtin_json{true};
std::atomic<bool> g_separate_thread{true};
std::atomic<bool> g_verbose_parse{false};
std::atomic<log_callback> g_log_cb{nullptr};
std::atomic<file_opener_callback> g_opener{nullptr};
std::atomic<fscommand_callback> g_fscommand{nullptr};
std::atomic<load_report_callback> g_report_cb{nullptr};
std::atomic<trace_callback> g_trace{nullptr};
// Plain pointers, unlike the atomics above: set them while no other thread is reading them. The
// render handler is owned and deleted when replaced; the sound handler is only borrowed.
render_handler* g_render = nullptr;
sound_handler* g_sound = nullptr;

void vlog(bool error, const char* fmt, va_list ap) {
  char buf[2048];
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  // Loaded once into a local, so a callback cleared by another thread cannot turn null between the
  // test and the call. Text past 2047 characters has been cut by vsnprintf.
  if (log_callback cb = g_log_cb.load()) cb(error, buf);
  else std::fputs(buf, stderr);
}
}  // namespace

void log_msg(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vlog(false, fmt, ap);
  va_end(ap);
}

void log_error(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vlog(true, fmt, ap);
  va_end(ap);
}

void log_parse(const char* fmt, ...) {
  // Checked before any formatting, so parse messages cost almost nothing while verbose parsing is
  // off.
  if (!g_verbose_parse) return;
  va_list ap;
  va_start(ap, fmt);
  vlog(false, fmt, ap);
  va_end(ap);
}

void register_log_callback(log_callback cb) { g_log_cb = cb; }
void set_verbose_parse(bool on) { g_verbose_parse = on; }
bool get_verbose_parse() { return g_verbose_parse; }
void register_file_opener_callback(file_opener_callback cb) { g_opener = cb; }
void register_fscommand_callback(fscommand_callback cb) { g_fscommand = cb; }
void register_load_report_callback(load_report_callback cb) { g_report_cb = cb; }
void register_trace_callback(trace_callback cb) { g_trace = cb; }

// Takes ownership of r. Passing the current handler again keeps it alive, and passing null deletes
// the old one and leaves display() with nothing to draw on.
void set_render_handler(render_handler* r) {
  if (g_render != r) delete g_render;
  g_render = r;
}
render_handler* get_render_handler() { return g_render; }
void set_sound_handler(sound_handler* s) { g_sound = s; }
// A handler that is set but not open counts as none, so callers have a single null test to make.
sound_handler* get_sound_handler() { return g_sound && g_sound->is_open() ? g_sound : nullptr; }

void fire_fscommand(character* movie, const std::string& command, const std::string& arg) {
  if (fscommand_callback cb = g_fscommand.load()) cb(movie, command.c_str(), arg.c_str());
}

void call_trace(const std::string& text) {
  // Without a callback the text goes through "%s", so a percent sign in a script's message is not
  // taken as a format.
  if (trace_callback cb = g_trace.load()) cb(text.c_str());
  else log_msg("%s\n", text.c_str());
}

// The date and time are those of this file's own compilation; root's constructor hands the text to
// scripts as $version.
std::string get_version_text() { return std::string("WIN ") + __DATE__ + " " + __TIME__; }

// ---- settings ------------------------------------------------------------------------------------

void player::set_create_load_flag(int flag) { g_create_load_flag = flag; }
int player::get_create_load_flag() { return g_create_load_flag; }
void player::set_case_insensitive(bool on) { g_case_insensitive = on; }
bool player::get_case_insensitive() { return g_case_insensitive; }
void player::set_builtin_json(bool on) { g_builtin_json = on; }
bool player::is_builtin_json() { return g_builtin_json; }
void player::set_separate_thread(bool on) { g_separate_thread = on; }
bool player::use_separate_thread() { return g_separate_thread; }

// ---- player ------------------------------------------------------------------------------------------

player::player() { init_builtins(); }

// Each root holds a shared pointer to its player, so by the time this runs no root is left and the
// whole heap can go without marking.
player::~player() {
  m_movies.clear();
  for (as_object* o : m_heap) delete o;
}

// Roots are listed by raw pointer and not owned: root's constructor adds itself and its destructor
// takes itself out.
void player::add_root(root* r) { m_roots.push_back(r); }

void player::remove_root(root* r) {
  for (auto it = m_roots.begin(); it != m_roots.end(); ++it)
    if (*it == r) {
      m_roots.erase(it);
      break;
    }
}

// Mark and sweep. Marking starts from the global object, the two prototypes and what each root
// reports, and uses an explicit stack so that long chains of objects cannot exhaust the call
// stack. An object held only in a C++ local is not seen and would be deleted, so call this when no
// native code still needs one.
void player::collect_garbage() {
  std::vector<as_object*> stack;
  stack.push_back(m_global);
  stack.push_back(m_object_proto);
  stack.push_back(m_array_proto);
  for (root* r : m_roots) r->mark(&stack);
  while (!stack.empty()) {
    as_object* o = stack.back();
    stack.pop_back();
    // Null entries may be pushed freely; the mark test is what ends cycles.
    if (!o || o->m_marked) continue;
    o->m_marked = true;
    o->mark_children(&stack);
  }
  size_t kept = 0;
  for (as_object* o : m_heap) {
    if (o->m_marked) {
      // The mark is cleared for the next pass. Survivors slide to the front in their old order,
      // and kept never overtakes the element being read, so the vector can be rewritten in place.
      o->m_marked = false;
      m_heap[kept++] = o;
    } else {
      delete o;
    }
  }
  m_heap.resize(kept);
}

// Movies are cached by the exact path string, with null treated as "". Only a movie that was read
// successfully is stored, so a path that failed is tried again on the next call.
std::shared_ptr<movie_def_impl> player::create_movie(const char* path) {
  std::string key = path ? path : "";
  auto it = m_movies.find(key);
  if (it != m_movies.end()) return it->second;
  file_opener_callback opener = g_opener.load();
  if (!opener) {
    log_error("error: no file opener function; can't create movie.\tSee gameswf::register_file_opener_callback\n");
    return nullptr;
  }
  std::unique_ptr<tu_file> in(opener(key.c_str()));
  if (!in) {
    log_error("failed to open '%s'; can't create movie.\n", key.c_str());
    return nullptr;
  }
  if (in->get_error()) {
    log_error("error: file opener can't open '%s'\n", key.c_str());
    return nullptr;
  }
  auto def = std::make_shared<movie_def_impl>();
  if (!def->read(in.get())) return nullptr;
  m_movies[key] = def;
  return def;
}

gc_ptr<root> player::load_file(const char* path) {
  std::map<std::string, cocos2d::LuaValue> report;
  bool reporting = g_report_cb.load() && g_create_load_flag == LOAD_ALL;
  // The report is a local of this function, so the shared pointer to it is set just around
  // create_movie and reset on success and failure alike. A path found in the cache is not read
  // again.
  current_load_report() = reporting ? &report : nullptr;
  auto def = create_movie(path);
  current_load_report() = nullptr;
  if (!def) {
    std::fprintf(stderr, "error: can't create a movie from '%s'\n", path ? path : "");
    return nullptr;
  }
  // shared_from_this requires that the player is already owned by a shared_ptr.
  auto r = std::make_shared<root>(shared_from_this(), def);
  log_parse("Playing %s, swf version %d\n", path ? path : "", def->m_version);
  // The callback is loaded afresh because it may have been cleared during the load. The map it
  // gets lives only until this function returns.
  if (reporting)
    if (load_report_callback cb = g_report_cb.load()) cb(&report);
  return r;
}

// ---- root -----------------------------------------------------------------------------------------------

root::root(std::shared_ptr<player> p, std::shared_ptr<movie_def_impl> def)
    : m_player(std::move(p)), m_def(std::move(def)) {
  // Registering comes first, so the collector can reach the movie through this root. $version and
  // JSON are set before construct(), so they are there for whatever it runs, and actions queued by
  // then run before the constructor returns.
  m_player->add_root(this);
  m_movie = m_player->alloc<sprite_instance>(m_def.get(), nullptr, 0);
  m_movie->set_root(this);
  m_movie->m_name = "_level0";
  m_movie->set_member("$version", as_value(get_version_text()));
  if (player::is_builtin_json()) m_movie->set_member("JSON", as_value(create_json_object(m_player.get())));
  m_movie->construct();
  run_queued_actions();
}

root::~root() {
  // Leaving the list first means this root's objects are no longer marked, so the collection that
  // follows can free them.
  m_player->remove_root(this);
  m_player->collect_garbage();
}

// The touch target and the mouse listeners are reported apart from the movie, since a script may
// have taken them out of the display tree while this root still points at them.
void root::mark(std::vector<as_object*>* stack) {
  stack->push_back(m_movie);
  if (m_touch_target) stack->push_back(m_touch_target);
  for (as_object* o : m_mouse_listeners) stack->push_back(o);
}

int root::get_movie_width() const {
  // Sizes are stored in twips, 20 to a pixel: a frame from 0 to 11000 is 550 pixels wide.
  // Fractions are cut off.
  return static_cast<int>((m_def->m_frame_size.m_x_max - m_def->m_frame_size.m_x_min) / 20);
}
int root::get_movie_height() const {
  return static_cast<int>((m_def->m_frame_size.m_y_max - m_def->m_frame_size.m_y_min) / 20);
}
float root::get_frame_rate() const { return m_def->m_frame_rate; }
int root::get_movie_version() const { return m_def->m_version; }

void root::queue_action(character* target, std::shared_ptr<const std::vector<uint8_t>> code, size_t start,
                        size_t end) {
  // The count includes actions that have already run, because the queue is emptied only after the
  // last one. An action that keeps queueing itself therefore stops at this limit.
  if (m_action_queue.size() >= 4096) {
    log_error("error: too many actions queued in one frame; action dropped\n");
    return;
  }
  m_action_queue.push_back({target, std::move(code), start, end});
}

void root::run_queued_actions() {
  // Actions may queue more actions; the total is bounded by the queue limit.
  for (size_t i = 0; i < m_action_queue.size(); i++) {
    // A copy, and an index instead of an iterator: running an action may grow the vector and move
    // its elements.
    queued q = m_action_queue[i];
    if (q.target && !q.target->m_removed) execute_actions(m_player.get(), q.target, q.code, q.start, q.end);
  }
  m_action_queue.clear();
}

// Adds the elapsed time to a remainder and plays frames out of it. At 30 frames a second, a call
// with 0.1 s plays one frame and keeps 0.033 s, so the next call has a frame due at once; with
// real-time frame rate it plays three. Returns false once the movie's own advance does.
bool root::advance(float delta_seconds) {
  float frame_time = m_def->m_frame_rate > 0 ? 1.0f / m_def->m_frame_rate : 1.0f / 12;
  // Written as a negation so that NaN is caught along with negative times. These, and gaps over
  // ten seconds, count as a single frame.
  if (!(delta_seconds >= 0) || delta_seconds > 10) delta_seconds = frame_time;
  m_time_remainder += delta_seconds;
  bool result = true;
  int due = 0;
  // The small allowance keeps rounding in the running sum from delaying a frame that is due.
  while (m_time_remainder >= frame_time - 1e-6f) {
    m_time_remainder -= frame_time;
    if (!m_movie->advance(frame_time)) {
      result = false;
      m_time_remainder = 0;
      break;
    }
    run_queued_actions();
    // Without real-time frame rate, one frame a call; with it, every due frame (a few at most).
    if (!m_player->get_force_realtime_framerate() || ++due >= 8) {
      m_time_remainder = std::min(m_time_remainder, frame_time);
      break;
    }
  }
  // Runs on every call, even when no frame was due, after the scripts of this call's frames have
  // returned.
  m_player->collect_garbage();
  return result;
}

namespace {
// Pixels per twip for the drawing under way, kept per thread; shape_def::level_for reads it to
// choose how finely to flatten curves.
thread_local float t_display_pixel_scale = 1.0f / 20;
}

float get_display_pixel_scale() { return t_display_pixel_scale; }

void root::display(const float* mvp) {
  render_handler* r = get_render_handler();
  if (!r) return;
  const rect& f = m_def->m_frame_size;
  r->begin_display(mvp, 0, 0, get_movie_width(), get_movie_height(), 1, f.m_x_min, f.m_x_max, f.m_y_min, f.m_y_max);
  // Must be set before the movie draws. A view scale of 2 gives 0.1 pixels per twip, which makes
  // an unscaled shape use level 1.
  t_display_pixel_scale = m_view_scale / 20;
  m_movie->display();
  r->end_display();
}

void root::set_view_scale(float scale) {
  // A zero, negative or non-finite scale is ignored and the previous one stays.
  if (std::isfinite(scale) && scale > 0) m_view_scale = scale;
}

void root::set_play_state(bool playing) { m_movie->set_play_state(playing); }
void root::goto_frame(int frame) {
  m_movie->goto_frame(frame);
  // Actions queued by the jump run now instead of waiting for the next advance().
  run_queued_actions();
}
bool root::goto_labeled_frame(const char* label) {
  bool ok = label && m_movie->goto_labeled_frame(label);
  run_queued_actions();
  return ok;
}
int root::get_current_frame() const { return m_movie->get_current_frame(); }
int root::get_frame_count() const { return m_movie->get_frame_count(); }
void root::set_repeat(bool repeat) { m_movie->m_repeat = repeat; }
bool root::get_repeat() const { return m_movie->m_repeat; }

std::string root::get_variable(const char* path) const {
  if (!path) return "";
  as_environment env;
  env.target = m_movie;
  env.p = m_player.get();
  as_value v = env.find_variable(path);
  // An undefined variable and one holding an empty string look the same to the caller.
  return v.is_undefined() ? "" : v.to_string();
}

void root::set_variable(const char* path, const char* value) {
  if (!path) return;
  as_environment env;
  env.target = m_movie;
  env.p = m_player.get();
  // The value is stored as a string, and null as an empty one.
  env.set_variable(path, as_value(value ? value : ""));
}

std::string root::call_method(const char* method, const std::vector<as_value>& args) {
  if (!method) return "";
  as_environment env;
  env.target = m_movie;
  env.p = m_player.get();
  std::string path = method;
  as_object* obj = m_movie;
  std::string name = path;
  // Splits at the last dot: "hud.score.update" calls update on the object hud.score, while a name
  // without a dot is called on the movie itself. If the path leads to no object, the result is "".
  size_t dot = path.rfind('.');
  if (dot != std::string::npos) {
    obj = env.find_variable(path.substr(0, dot)).to_object();
    name = path.substr(dot + 1);
  }
  if (!obj) return "";
  as_value result;
  call_member_function(obj, name, args, &result);
  run_queued_actions();
  return result.is_undefined() ? "" : result.to_string();
}

character* root::hit_test(float x, float y) { return m_movie->get_topmost_active(x, y); }

bool root::notify_mouse_touchBegan(int x, int y) {
  // Cleared first, so a touch that hits nothing leaves no target from an earlier touch, and the
  // later touch calls then do nothing.
  m_touch_target = nullptr;
  character* hit = hit_test(static_cast<float>(x), static_cast<float>(y));
  if (!hit) return false;
  m_touch_target = hit;
  hit->on_event("onPress");
  // Iterates over a copy, because a listener's script may add or remove listeners.
  std::vector<as_object*> listeners = m_mouse_listeners;
  for (as_object* l : listeners) call_member_function(l, "onMouseDown", {});
  run_queued_actions();
  return true;
}

void root::notify_mouse_touchEnd(int x, int y) {
  if (!m_touch_target) return;
  character* target = m_touch_target;
  character* hit = hit_test(static_cast<float>(x), static_cast<float>(y));
  // Compares ids, not pointers, so another instance with the same id still counts as a release
  // inside. The event goes to the character first pressed, and listeners hear onMouseUp only in
  // this case.
  if (hit && hit->m_id == target->m_id) {
    target->on_event("onRelease");
    std::vector<as_object*> listeners = m_mouse_listeners;
    for (as_object* l : listeners) call_member_function(l, "onMouseUp", {});
  } else {
    target->on_event("onReleaseOutside");
  }
  m_touch_target = nullptr;
  run_queued_actions();
}

void root::notify_mouse_touchMoved(int x, int y) {
  if (m_touch_target) hit_test(static_cast<float>(x), static_cast<float>(y));
}

void root::notify_mouse_touchCancelled(int, int) {
  if (!m_touch_target) return;
  character* target = m_touch_target;
  // A cancelled touch ends like a release outside, without telling the mouse listeners. The target
  // is cleared before its handler runs.
  m_touch_target = nullptr;
  target->on_event("onReleaseOutside");
  run_queued_actions();
}

}  // namespace gameswf
