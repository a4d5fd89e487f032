// Inside the player: definitions read from a movie (shapes, bitmaps, sounds,
// sprites, buttons), the timeline's control tags, and the instances of the
// display list.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gameswf/gameswf.h"
#include "gameswf/gameswf_stream.h"

namespace gameswf {

class movie_def_impl;
class sprite_def;
class sprite_instance;

// Bounds on what a movie may ask for.
constexpr size_t kMaxMovieBytes = 256u << 20;
constexpr int kMaxFrames = 16000;
constexpr int kMaxDepth = 65536 + 16384;
constexpr int kMaxNesting = 32;  // sprites inside sprites, at instantiation and display

// ---- definitions ---------------------------------------------------------------
class character_def {
 public:
  virtual ~character_def() = default;
  virtual character* create_instance(player* p, character* parent, int id);
  virtual void display(const matrix& m, const cxform& cx) { (void)m; (void)cx; }
  virtual bool point_test(float x, float y) const { (void)x; (void)y; return false; }
  virtual rect get_bound() const { return {}; }
  int m_id = 0;
};

struct fill_style {
  enum kind { NONE, SOLID, BITMAP_REPEAT, BITMAP_CLIP };
  kind m_kind = SOLID;
  rgba m_color;
  int m_bitmap_id = 0;
  matrix m_bitmap_matrix;  // from shape space to bitmap pixels
  std::shared_ptr<bitmap_info> m_gradient;  // a gradient drawn as the bitmap fill it makes
};

struct line_style {
  float m_width = 20;
  rgba m_color;
};

// Pixels per twip of the stage while a root draws (the movie's own size: 1/20);
// shapes flatten their curves for the scale they are drawn at.
float get_display_pixel_scale();

class shape_def : public character_def {
 public:
  bool read(stream* in, int tag_type, movie_def_impl* m);
  // A font's glyph: the edge records alone, filled with style 1.
  bool read_glyph(stream* in);
  void display(const matrix& m, const cxform& cx) override;
  bool point_test(float x, float y) const override;
  rect get_bound() const override { return m_bound; }

  struct mesh {
    int style = 0;
    std::vector<float> triangles;  // x,y pairs, 3 vertices a triangle
  };
  struct line_strip {
    int style = 0;
    std::vector<float> coords;
  };
  // At the movie's own scale.
  const std::vector<mesh>& meshes() const { return at_level(0).meshes; }
  const std::vector<line_strip>& lines() const { return at_level(0).lines; }

  // A morph's shape at one ratio: the fills are given, the records are the
  // start shape's and every point moves toward the end shape's match.
  struct morph_edge {
    bool move = false, curve = false;
    point c, a;  // control (straight: halfway) and anchor, absolute
  };
  const std::vector<fill_style>& fills() const { return m_fills; }

 private:
  rect m_bound;
  std::vector<fill_style> m_fills;
  std::vector<line_style> m_line_styles;
  // The outline as read, curves kept (a straight edge has no control point).
  struct path_edge {
    int fill0, fill1, line;
    bool curve, new_strip;  // new_strip: the line strip ends before this edge
    float x0, y0, cx, cy, x1, y1;
  };
  std::vector<path_edge> m_path;
  // Flattened and filled per scale level: level n is drawn at up to 2^n times
  // the movie's own pixel size, its curves within a fraction of a pixel.
  struct level {
    std::vector<mesh> meshes;
    std::vector<line_strip> lines;
  };
  mutable std::map<int, level> m_levels;
  const level& at_level(int n) const;
  static int level_for(const matrix& m);
  movie_def_impl* m_movie = nullptr;
  bool m_glyph = false;

  const std::vector<morph_edge>* m_morph_end = nullptr;
  float m_morph_ratio = 0;
  friend class morph_def;
};

class morph_def;

// Triangulates polygons given as closed or open segment lists with the
// even-odd rule; holes and overlapping parts come out right.
void tessellate_even_odd(const std::vector<float>& segments, std::vector<float>* triangles);

class bitmap_character : public character_def {
 public:
  explicit bitmap_character(std::shared_ptr<bitmap_info> bi) : m_bitmap(std::move(bi)) {}
  bitmap_info* get_bitmap_info() const { return m_bitmap.get(); }

 private:
  std::shared_ptr<bitmap_info> m_bitmap;
};

// A character read but not drawn (texts, fonts' users, videos, morphs).
class empty_def : public character_def {
 public:
  explicit empty_def(rect r = {}) : m_bound(r) {}
  rect get_bound() const override { return m_bound; }

 private:
  rect m_bound;
};

struct sound_sample {
  int m_handle = -1;
  int m_format = 0;
  int m_rate = 0;
  bool m_stereo = false;
};

// ---- control tags of a timeline ---------------------------------------------------
class execute_tag {
 public:
  virtual ~execute_tag() = default;
  virtual void execute(sprite_instance* m) = 0;  // when the frame runs
  virtual void execute_state(sprite_instance* m) { execute(m); }  // replay without actions
  virtual bool is_action() const { return false; }
};

struct clip_event {
  uint32_t flags = 0;
  size_t start = 0, end = 0;  // code in the movie's bytes
};

class place_object_tag : public execute_tag {
 public:
  void read(stream* in, int tag_type, int version, std::shared_ptr<const std::vector<uint8_t>> data);
  void execute(sprite_instance* m) override;

  int m_tag_type = 0;
  int m_character_id = 0;
  int m_depth = 0;
  bool m_has_matrix = false, m_has_cxform = false, m_has_ratio = false, m_has_name = false;
  bool m_move = false, m_has_char = false, m_has_clip_depth = false;
  matrix m_matrix;
  cxform m_cxform;
  int m_ratio = 0;
  int m_clip_depth = 0;
  std::string m_name;
  std::vector<clip_event> m_events;
  std::shared_ptr<const std::vector<uint8_t>> m_code;
};

class remove_object_tag : public execute_tag {
 public:
  void execute(sprite_instance* m) override;
  int m_depth = 0;
};

class do_action_tag : public execute_tag {
 public:
  void execute(sprite_instance* m) override;
  void execute_state(sprite_instance*) override {}
  bool is_action() const override { return true; }
  std::shared_ptr<const std::vector<uint8_t>> m_code;
  size_t m_start = 0, m_end = 0;
};

class start_sound_tag : public execute_tag {
 public:
  void execute(sprite_instance* m) override;
  void execute_state(sprite_instance*) override {}
  int m_handle = -1;
  bool m_stop = false;
  int m_loops = 0;
};

// A definition as its frame comes: the id names this definition from here on
// (a movie may free an id and define it again on a later frame).
class define_character_tag : public execute_tag {
 public:
  void execute(sprite_instance* m) override;
  int m_id = 0;
  std::shared_ptr<character_def> m_def;
};

class free_character_tag : public execute_tag {
 public:
  void execute(sprite_instance* m) override;
  int m_id = 0;
};

class set_background_color_tag : public execute_tag {
 public:
  void execute(sprite_instance* m) override;
  rgba m_color;
};

// A timeline: frames of control tags and their labels (the main movie and sprites).
class timeline_def : public character_def {
 public:
  virtual int get_frame_count() const { return m_frame_count; }
  virtual int get_loading_frame() const { return static_cast<int>(m_frames.size()); }
  virtual void ensure_frame_loaded(int frame) { (void)frame; }
  virtual void scan_labels() {}
  const std::vector<std::unique_ptr<execute_tag>>* get_frame(int n) const;
  bool get_labeled_frame(const std::string& label, int* frame);

  int m_frame_count = 1;
  std::vector<std::vector<std::unique_ptr<execute_tag>>> m_frames;
  std::vector<std::unique_ptr<execute_tag>> m_pending;  // the frame being read
  std::vector<std::pair<std::string, int>> m_labels;
  sound_sample m_stream_sound;  // stream head of this timeline
  std::vector<int> m_stream_frames;  // frames that carry a stream block
};

class sprite_def : public timeline_def {
 public:
  explicit sprite_def(movie_def_impl* m) : m_movie(m) {}
  character* create_instance(player* p, character* parent, int id) override;
  void ensure_frame_loaded(int frame) override;
  void scan_labels() override;
  bool read(stream* in);  // the sprite's own timeline
  movie_def_impl* m_movie;
  // Deferred timeline: read from here on first use.
  bool m_deferred = false;
  size_t m_deferred_pos = 0, m_deferred_end = 0;
  bool m_read_done = true;
};

struct button_record {
  uint8_t m_states = 0;  // 1 up, 2 over, 4 down, 8 hit
  int m_character_id = 0;
  int m_depth = 0;
  matrix m_matrix;
  cxform m_cxform;
};

struct button_action {
  uint16_t m_conditions = 0;
  size_t m_start = 0, m_end = 0;
};

class button_def : public character_def {
 public:
  explicit button_def(movie_def_impl* m) : m_movie(m) {}
  // DefineButton (7) or DefineButton2 (34), after the id.
  bool read(stream* in, int tag_type, std::shared_ptr<const std::vector<uint8_t>> data);
  character* create_instance(player* p, character* parent, int id) override;
  movie_def_impl* m_movie;
  std::vector<button_record> m_records;
  std::vector<button_action> m_actions;
  std::shared_ptr<const std::vector<uint8_t>> m_code;
};

// ---- the movie ----------------------------------------------------------------------
class movie_def_impl : public timeline_def, public std::enable_shared_from_this<movie_def_impl> {
 public:
  movie_def_impl();
  ~movie_def_impl() override;

  // Reads the header and the first frame (or all frames); false when this is
  // no movie.
  bool read(tu_file* in);
  bool read_from_memory(const uint8_t* data, size_t size);
  void ensure_frame_loaded(int frame) override;
  void scan_labels() override;

  character_def* get_character_def(int id) const;
  // Enters a definition read on the main timeline; its frame enters it again
  // when it runs, so a later definition of the id takes over from then on.
  void add_character(int id, std::shared_ptr<character_def> c);
  // What the id names while the timeline runs (null: freed).
  void set_character(int id, std::shared_ptr<character_def> c);
  bitmap_info* get_bitmap_info(int id);
  sound_sample* get_sound_sample(int id);
  int get_exported_id(const std::string& name) const;

  int m_version = 0;
  rect m_frame_size;
  float m_frame_rate = 12;
  rgba m_background;
  std::shared_ptr<const std::vector<uint8_t>> m_data;  // the tags (inflated)
  std::unique_ptr<stream> m_stream;
  std::vector<uint8_t> m_jpeg_tables;
  bool m_has_jpeg_tables = false;
  std::map<int, std::shared_ptr<character_def>> m_characters;
  std::map<int, sound_sample> m_sounds;
  std::vector<std::pair<std::string, int>> m_exports;
  bool m_labels_known = false;
  bool m_read_done = false;
  bool m_as3_reported = false;  // the log said once that its scripts are not run
  int m_load_flag = 0;
  timeline_def* m_define_target = nullptr;  // the timeline whose tags are being read
  std::vector<std::shared_ptr<character_def>> m_kept_definitions;  // read inside a sprite

  // Reads tags until the target frame is loaded (-1: all); label mode reads
  // only labels and stream tags and then goes back.
  void read_tags(stream* in, timeline_def* target, int target_frame, bool label_mode, bool count);

 private:
  std::vector<int> m_sound_handles;
};

// Fonts with embedded glyphs and the static texts drawn with them.
void define_font_loader(stream* in, int tag_type, movie_def_impl* m, timeline_def* target);
void define_text_loader(stream* in, int tag_type, movie_def_impl* m, timeline_def* target);
void define_edit_text_loader(stream* in, int tag_type, movie_def_impl* m, timeline_def* target);
void define_font_info_loader(stream* in, int tag_type, movie_def_impl* m, timeline_def* target);

// The system font family that draws a font without outlines, from its name
// (UTF-8) and style.
struct device_font {
  std::string family = "sans-serif";
  bool bold = false, italic = false;
};
device_font device_font_for(const std::string& name, bool bold, bool italic);
// A system font's glyph for a character, in ems (y down from the baseline);
// null only when too many characters were asked for.
struct device_glyph {
  std::vector<float> triangles;
  float advance = 0;
};
const device_glyph* get_device_glyph(const device_font& font, uint32_t codepoint);
// The family's base font's ascent and descent, in ems.
void get_device_font_metrics(const device_font& font, float* ascent, float* descent);

// Shapes that morph from a start shape to an end shape by the place ratio.
void define_morph_shape_loader(stream* in, int tag_type, movie_def_impl* m, timeline_def* target);

// Embedded video streams and their frames.
void define_video_stream_loader(stream* in, int tag_type, movie_def_impl* m, timeline_def* target);
void video_frame_loader(stream* in, int tag_type, movie_def_impl* m, timeline_def* target);

// Tag loaders: exactly the tag types this player reads.
using loader_function = void (*)(stream* in, int tag_type, movie_def_impl* m, timeline_def* target);
loader_function get_tag_loader(int tag_type);
bool has_tag_loader(int tag_type);

// Bitmap decoders (a target bitmap gets the image; otherwise a new bitmap is made).
std::shared_ptr<bitmap_info> decode_jpeg_with_tables(const uint8_t* data, size_t size, movie_def_impl* m,
                                                     bitmap_info* target);
std::shared_ptr<bitmap_info> decode_jpeg(const uint8_t* data, size_t size, bitmap_info* target);
std::shared_ptr<bitmap_info> decode_jpeg_alpha(const uint8_t* data, size_t size, size_t jpeg_size,
                                               bitmap_info* target);
std::shared_ptr<bitmap_info> decode_lossless(const uint8_t* data, size_t size, int tag_type, int format, int width,
                                             int height, bitmap_info* target);
bool jpeg_header(const uint8_t* data, size_t size, int* width, int* height);
// Inflates exactly `out_size` bytes or fewer; answers how many came out (-1 on a zlib error, logged).
long inflate_buffer(const uint8_t* in, size_t in_size, uint8_t* out, size_t out_size);

// Sound decoding: ADPCM to 16-bit PCM; 8-bit PCM widened.
std::vector<int16_t> adpcm_decode(const uint8_t* data, size_t size, bool stereo, size_t max_samples);

// ---- instances --------------------------------------------------------------------------
class character : public as_object {
 public:
  character(player* p, character* parent, int id);
  character* cast_to_character() override { return this; }
  const char* type_name() const override { return "movieclip"; }
  virtual sprite_instance* to_sprite() { return nullptr; }

  virtual bool advance(float dt) { (void)dt; return true; }
  virtual void display() {}
  // Topmost active character at the point (parent coordinates), or null.
  virtual character* get_topmost_active(float x, float y) { (void)x; (void)y; return nullptr; }
  virtual bool point_test(float x, float y) { (void)x; (void)y; return false; }
  // Press/release events; button conditions or clip events run as well as
  // the named function member.
  virtual void on_event(const char* name);
  virtual rect get_bound() { return {}; }

  matrix get_world_matrix() const;
  cxform get_world_cxform() const;
  character* get_parent() const { return m_parent; }
  root* get_root_object() const;
  sprite_instance* get_root_movie();
  void mark_children(std::vector<as_object*>* stack) override;
  std::string to_string() override;
  std::string get_target_path();

  bool get_member(const std::string& name, as_value* val) override;
  bool set_member(const std::string& name, const as_value& val) override;

  character_def* m_def = nullptr;
  character* m_parent;
  int m_id;
  int m_depth = 0;
  int m_ratio = 0;
  int m_clip_depth = 0;
  std::string m_name;
  matrix m_matrix;
  cxform m_cxform;
  bool m_visible = true;
  bool m_repeat = true;
  bool m_removed = false;
  std::vector<clip_event> m_clip_events;
  std::shared_ptr<const std::vector<uint8_t>> m_event_code;
  root* m_root = nullptr;
  int m_nesting = 0;
};

class generic_character : public character {
 public:
  using character::character;
  void display() override;
  bool point_test(float x, float y) override;
  rect get_bound() override { return m_def->get_bound(); }
};

class display_list {
 public:
  void place(character* ch);  // replaces what stands at its depth
  void remove(int depth);
  character* at_depth(int depth) const;
  character* by_name(const std::string& name) const;
  void clear() { m_list.clear(); }
  std::vector<character*>& items() { return m_list; }  // sorted by depth

 private:
  std::vector<character*> m_list;
};

class sprite_instance : public character {
 public:
  sprite_instance(player* p, timeline_def* def, character* parent, int id);
  sprite_instance* to_sprite() override { return this; }
  bool advance(float dt) override;
  void display() override;
  character* get_topmost_active(float x, float y) override;
  bool point_test(float x, float y) override;
  rect get_bound() override;
  void mark_children(std::vector<as_object*>* stack) override;
  bool get_member(const std::string& name, as_value* val) override;

  void execute_frame_tags(int frame, bool state_only);
  void goto_frame(int target);
  bool goto_labeled_frame(const std::string& label);
  void set_play_state(bool playing);
  bool is_playing() const { return m_playing; }
  int get_current_frame() const { return m_current_frame; }
  int get_frame_count() const { return m_def_tl->get_frame_count(); }
  display_list& get_display_list() { return m_display_list; }
  timeline_def* get_timeline() const { return m_def_tl; }
  movie_def_impl* get_movie_def() const;
  void place_character(place_object_tag* tag);
  void remove_character(int depth);
  void run_clip_event(uint32_t flag);
  bool has_active_handlers();
  void construct();  // frame 0 and the load event
  void set_root(root* r) { m_root = r; }

 private:
  timeline_def* m_def_tl;
  display_list m_display_list;
  int m_current_frame = 0;
  bool m_playing = true;
  bool m_has_advanced = false;
};

class button_instance : public character {
 public:
  button_instance(player* p, button_def* def, character* parent, int id);
  const char* type_name() const override { return "object"; }
  void display() override;
  character* get_topmost_active(float x, float y) override;
  bool point_test(float x, float y) override;
  void on_event(const char* name) override;
  bool advance(float dt) override;
  void mark_children(std::vector<as_object*>* stack) override;
  enum state { UP = 1, OVER = 2, DOWN = 4, HIT = 8 };
  int m_state = UP;

 private:
  button_def* m_button;
  std::vector<std::pair<const button_record*, character*>> m_children;
};

// ---- ActionScript ----------------------------------------------------------------------------
constexpr long kMaxActionsPerRun = 1000000;  // actions one outside call may run
constexpr int kMaxCallDepth = 64;

struct as_environment {
  character* target = nullptr;
  character* original_target = nullptr;
  std::vector<as_value> stack;
  as_value registers[4];
  std::vector<std::string> constant_pool;
  as_object* locals = nullptr;  // activation object of a function, or null
  std::vector<as_object*> with_stack;
  player* p = nullptr;
  as_value find_variable(const std::string& path);
  void set_variable(const std::string& path, const as_value& val);
  character* find_target(const std::string& path);
};

// Runs code; answers the returned value. A run that exceeds the budget or the
// call depth stops with a logged error.
as_value execute_actions(player* p, character* target, std::shared_ptr<const std::vector<uint8_t>> code,
                         size_t start, size_t end, as_object* this_ptr = nullptr, as_object* locals = nullptr,
                         std::vector<std::string>* pool = nullptr);
// Calls a function value with arguments (budget shared with the running script).
as_value call_function(const as_value& func, as_object* this_ptr, const std::vector<as_value>& args,
                       as_environment* env);
// Calls a named member function of an object, when it has one.
bool call_member_function(as_object* obj, const std::string& name, const std::vector<as_value>& args,
                          as_value* result = nullptr);

as_object* create_json_object(player* p);
std::string json_stringify(const as_value& v);
as_value json_parse(player* p, const std::string& text);

void fire_fscommand(character* movie, const std::string& command, const std::string& arg);
void call_trace(const std::string& text);

// Load report of the load running on this thread (null when none).
std::map<std::string, cocos2d::LuaValue>*& current_load_report();

}  // namespace gameswf
