// The SWF player: a player makes movie definitions from files and a root
// (a running instance) from each; the root advances, draws through the
// process-wide render handler, plays sounds through the process-wide sound
// handler and takes touches. Everything of a player runs on one thread at a
// time; loads may run on another thread than the one that later plays.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gameswf/gameswf_types.h"
#include "gameswf/gameswf_value.h"

namespace cocos2d {
class LuaValue;
}

namespace gameswf {

class stream;
class movie_def_impl;
class sprite_instance;
class character;
class tu_file;

template <class T>
using gc_ptr = std::shared_ptr<T>;

// ---- logging -------------------------------------------------------------
void log_msg(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void log_error(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void log_parse(const char* fmt, ...) __attribute__((format(printf, 1, 2)));  // only with parse logging on
using log_callback = void (*)(bool error, const char* message);
void register_log_callback(log_callback cb);
void set_verbose_parse(bool on);
bool get_verbose_parse();

// ---- hooks -----------------------------------------------------------------
using file_opener_callback = tu_file* (*)(const char* url);
void register_file_opener_callback(file_opener_callback cb);
using fscommand_callback = void (*)(character* movie, const char* command, const char* arg);
void register_fscommand_callback(fscommand_callback cb);
using load_report_callback = void (*)(std::map<std::string, cocos2d::LuaValue>* report);
void register_load_report_callback(load_report_callback cb);
using trace_callback = void (*)(const char* text);
void register_trace_callback(trace_callback cb);

// ---- bitmaps and rendering ---------------------------------------------------
class bitmap_info {
 public:
  virtual ~bitmap_info() = default;
  virtual void upload() {}
  virtual void activate() {}
  virtual int get_width() const = 0;
  virtual int get_height() const = 0;
  virtual const uint8_t* get_data() = 0;
  virtual int get_bytes_per_pixel() = 0;
  virtual void set_rgba_image(const image::rgba& im) = 0;
  virtual void set_rgb_image(const image::rgb& im) = 0;
  // The id no longer names this bitmap: what was decoded from the movie may go
  // (it is decoded again should the timeline come back to it).
  virtual void forget() {}
};

// A bitmap that only keeps its image: what the player uses without a render
// handler, and the base of handlers' own bitmaps.
class image_bitmap_info : public bitmap_info {
 public:
  image_bitmap_info() = default;
  explicit image_bitmap_info(const image::image_base& im) : m_image(im), m_has_image(true) {}
  int get_width() const override { return m_has_image ? m_image.m_width : m_width; }
  int get_height() const override { return m_has_image ? m_image.m_height : m_height; }
  const uint8_t* get_data() override;
  int get_bytes_per_pixel() override;
  void set_rgba_image(const image::rgba& im) override { m_image = im; m_has_image = true; }
  void set_rgb_image(const image::rgb& im) override { m_image = im; m_has_image = true; }
  const image::image_base* image() { get_data(); return m_has_image ? &m_image : nullptr; }

  // Deferred decoding: the movie's bytes and the tag record; run once on first use.
  struct deferred {
    std::shared_ptr<const std::vector<uint8_t>> data;
    size_t start = 0, end = 0;
    int extra = 0, kind = 0, width = 0, height = 0;
    std::weak_ptr<movie_def_impl> movie;
  };
  void set_deferred(deferred d) {
    m_record = d;
    m_deferred = std::move(d);
    m_width = m_deferred.width;
    m_height = m_deferred.height;
    m_pending = true;
  }
  void forget() override;

 protected:
  void decode_if_deferred();
  image::image_base m_image;
  bool m_has_image = false;
  int m_width = 0, m_height = 0;
  deferred m_deferred;
  deferred m_record;  // kept, so that a forgotten picture can be decoded again
  bool m_pending = false;
};

class video_handler {
 public:
  virtual ~video_handler() = default;
  virtual void display(const uint8_t* data, int width, int height, const matrix* m, const rect* bounds,
                       const rgba& color) = 0;
};

// The drawing interface, in the order of its operations. Coordinates are
// pairs of floats in shape space (twips).
class render_handler {
 public:
  virtual ~render_handler() = default;
  virtual bitmap_info* create_bitmap_empty() = 0;
  virtual bitmap_info* create_bitmap_alpha(int w, int h, const uint8_t* data) = 0;
  virtual bitmap_info* create_bitmap_rgb(const image::rgb* im) = 0;
  virtual bitmap_info* create_bitmap_rgba(const image::rgba* im) = 0;
  virtual bitmap_info* create_bitmap_deferred(const image_bitmap_info::deferred& record) = 0;
  virtual video_handler* create_video_handler() = 0;
  virtual void begin_display(const float* projection, int vx, int vy, int vw, int vh, float vscale, float x0,
                             float x1, float y0, float y1) = 0;
  virtual void end_display() = 0;
  virtual void set_matrix(const matrix& m) = 0;
  virtual void set_color_transform(const cxform& cx) = 0;
  virtual void draw_triangle_strip(const float* coords, int vertex_count) = 0;
  virtual void draw_triangles(const float* coords, int vertex_count) = 0;
  virtual void draw_line_strip(const float* coords, int vertex_count) = 0;
  virtual void set_fill_none(int side) = 0;
  virtual void set_fill_color(int side, rgba color) = 0;
  virtual void set_fill_bitmap(int side, bitmap_info* bi, const matrix& m, int wrap, int blend_mode) = 0;
  virtual void set_line_none() = 0;
  virtual void set_line_color(rgba color) = 0;
  virtual void set_line_width(float width) = 0;
  virtual void draw_bitmap(const matrix& m, bitmap_info* bi, const rect& coords, const rect& uv, rgba color) = 0;
  virtual void set_antialias(bool on) = 0;
  virtual bool hit_test_pixel(float x, float y) { (void)x; (void)y; return false; }
  // Masks nest in layers: draws after begin_mask() add a layer (nothing shows),
  // draws after clear_mask() take the innermost one away again; end_mask()
  // ends either. Between, draws show only inside every layer.
  virtual void begin_mask() = 0;
  virtual void end_mask() = 0;
  virtual void clear_mask() = 0;
  virtual void set_cursor(int kind) = 0;
  virtual bool is_visible(const rect& bound) = 0;
  virtual void open() = 0;
};
void set_render_handler(render_handler* r);  // deletes the previous one
render_handler* get_render_handler();

// ---- sound -------------------------------------------------------------------
class listener;
class sound_handler {
 public:
  enum format_type { FORMAT_RAW = 0, FORMAT_ADPCM = 1, FORMAT_MP3 = 2, FORMAT_UNCOMPRESSED = 3,
                     FORMAT_NELLYMOSER = 6, FORMAT_NATIVE16 = 7 };
  virtual int create_sound(const void* data, int data_bytes, int sample_count, format_type format,
                           int sample_rate, bool stereo) = 0;
  virtual int load_sound(const char* url) = 0;
  virtual void append_sound(int handle, const void* data, int data_bytes, int frame) = 0;
  virtual void play_sound(as_object* listener_obj, int handle, int loop_count) = 0;
  virtual void advance_stream(int handle, int frame) = 0;
  virtual void set_volume(int handle, int volume) = 0;
  virtual void set_max_volume(int volume) = 0;
  virtual void stop_sound(int handle) = 0;
  virtual void stop_all_sounds() = 0;
  virtual void delete_sound(int handle) = 0;
  virtual void attach_aux_streamer(void* streamer, as_object* owner) = 0;
  virtual void detach_aux_streamer(as_object* owner) = 0;
  virtual void convert_samples(int16_t** out, int* out_size, void* in, int sample_count, int sample_size,
                               int rate, bool stereo) = 0;
  virtual ~sound_handler() = default;
  virtual bool is_open() = 0;
  virtual void pause(int handle, bool paused) = 0;
  virtual int get_position(int handle) { (void)handle; return 0; }
  virtual void unnamed(int) {}
  virtual int get_volume(int handle) = 0;
};
void set_sound_handler(sound_handler* s);  // does not take ownership
sound_handler* get_sound_handler();        // null unless installed and open

// ---- player and root -----------------------------------------------------------
enum create_load_flag { LOAD_ALL = 0, LOAD_DEFERRED = 1 };

class root;

class player : public std::enable_shared_from_this<player> {
 public:
  player();
  ~player();
  player(const player&) = delete;
  player& operator=(const player&) = delete;

  // Process-wide settings.
  static void set_create_load_flag(int flag);
  static int get_create_load_flag();
  static void set_case_insensitive(bool on);
  static bool get_case_insensitive();
  static void set_builtin_json(bool on);
  static bool is_builtin_json();
  static void set_separate_thread(bool on);
  static bool use_separate_thread();
  void set_force_realtime_framerate(bool on) { m_force_realtime = on; }
  bool get_force_realtime_framerate() const { return m_force_realtime; }

  // Reads the file (or reuses this player's earlier definition of the same
  // path) and makes a running instance; null on failure (logged).
  gc_ptr<root> load_file(const char* path);
  std::shared_ptr<movie_def_impl> create_movie(const char* path);

  // The heap of script objects.
  template <class T, class... A>
  T* alloc(A&&... a) {
    T* obj = new T(this, std::forward<A>(a)...);
    m_heap.push_back(obj);
    return obj;
  }
  as_object* get_global() const { return m_global; }
  as_object* object_prototype() const { return m_object_proto; }
  as_object* array_prototype() const { return m_array_proto; }
  void collect_garbage();
  size_t heap_size() const { return m_heap.size(); }
  void add_root(root* r);
  void remove_root(root* r);

 private:
  void init_builtins();
  std::vector<as_object*> m_heap;
  std::vector<root*> m_roots;
  as_object* m_global = nullptr;
  as_object* m_object_proto = nullptr;
  as_object* m_array_proto = nullptr;
  std::map<std::string, std::shared_ptr<movie_def_impl>> m_movies;
  bool m_force_realtime = false;
};

class root {
 public:
  root(std::shared_ptr<player> p, std::shared_ptr<movie_def_impl> def);
  ~root();
  root(const root&) = delete;
  root& operator=(const root&) = delete;

  // Advances by the time passed; false when the root movie's repeat flag is
  // off and it stands on its last frame.
  bool advance(float delta_seconds);
  // Draws through the render handler; mvp is a column-major 4x4 matrix or null.
  void display(const float* mvp = nullptr);
  // Screen pixels per pixel of the movie where it is drawn (1: its own size);
  // curves are flattened for it.
  void set_view_scale(float scale);

  int get_movie_width() const;
  int get_movie_height() const;
  float get_frame_rate() const;
  int get_movie_version() const;
  sprite_instance* get_root_movie() const { return m_movie; }
  movie_def_impl* get_movie_definition() const { return m_def.get(); }
  player* get_player() const { return m_player.get(); }

  void set_play_state(bool playing);
  void goto_frame(int frame);  // 0-based
  bool goto_labeled_frame(const char* label);
  int get_current_frame() const;
  int get_frame_count() const;
  void set_repeat(bool repeat);
  bool get_repeat() const;

  // Variables by path ("score", "_root.a.b", "/a/b:c"); unknown ones read "".
  std::string get_variable(const char* path) const;
  void set_variable(const char* path, const char* value);
  // Calls a method of the root movie (or by dotted path); its result as text.
  std::string call_method(const char* method, const std::vector<as_value>& args);

  // Touches in twips of the movie's coordinates.
  bool notify_mouse_touchBegan(int x, int y);
  void notify_mouse_touchEnd(int x, int y);
  void notify_mouse_touchMoved(int x, int y);
  void notify_mouse_touchCancelled(int x, int y);

  // Objects given to Mouse.addListener.
  std::vector<as_object*>& mouse_listeners() { return m_mouse_listeners; }
  void queue_action(character* target, std::shared_ptr<const std::vector<uint8_t>> code, size_t start, size_t end);
  void run_queued_actions();
  void mark(std::vector<as_object*>* stack);

 private:
  character* hit_test(float x, float y);
  std::shared_ptr<player> m_player;
  std::shared_ptr<movie_def_impl> m_def;
  sprite_instance* m_movie = nullptr;
  character* m_touch_target = nullptr;
  float m_time_remainder = 0;
  float m_view_scale = 1;
  std::vector<as_object*> m_mouse_listeners;
  struct queued {
    character* target;
    std::shared_ptr<const std::vector<uint8_t>> code;
    size_t start, end;
  };
  std::vector<queued> m_action_queue;
};

// Version text of the player as scripts read it from $version.
std::string get_version_text();

}  // namespace gameswf
