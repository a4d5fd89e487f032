// Movie reading: the header, the tag loop and the loaders of the tag types
// this player knows.
#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "gameswf/gameswf_impl.h"
#include "gameswf/tu_file.h"
#include "scripting/lua-bindings/manual/CCLuaValue.h"

namespace gameswf {

// Returned by reference so that a load can point it at a map of its own and set it back
// afterwards. While it is null, count_tag counts nothing.
std::map<std::string, cocos2d::LuaValue>*& current_load_report() {
  // One report per loading thread: two loads at once count apart.
  static thread_local std::map<std::string, cocos2d::LuaValue>* report = nullptr;
  return report;
}

// The count is the length of a list: each tag adds one empty dictionary under its type number, so
// three tags of type 2 leave three entries under "2". The list is copied out, extended and stored
// back.
static void count_tag(int tag_type) {
  auto* report = current_load_report();
  if (!report) return;
  std::string key = std::to_string(tag_type);
  auto it = report->find(key);
  cocos2d::LuaValueArray list;
  if (it != report->end()) list = it->second.arrayValue();
  list.push_back(cocos2d::LuaValue::dictValue({}));
  (*report)[key] = cocos2d::LuaValue::arrayValue(list);
}

// ---- definitions -----------------------------------------------------------------------------

character* character_def::create_instance(player* p, character* parent, int id) {
  auto* ch = p->alloc<generic_character>(parent, id);
  ch->m_def = this;
  return ch;
}

// A frame that read_tags has not reached yet gives null just like one out of range, so a caller
// that needs it has to load it first.
const std::vector<std::unique_ptr<execute_tag>>* timeline_def::get_frame(int n) const {
  if (n < 0 || n >= static_cast<int>(m_frames.size())) return nullptr;
  return &m_frames[n];
}

// Scanning first lets a label be found in frames that are not loaded yet. When a label occurs
// twice the first one recorded wins, and without a match the frame is left untouched.
bool timeline_def::get_labeled_frame(const std::string& label, int* frame) {
  scan_labels();
  for (const auto& l : m_labels)
    if (names_equal(l.first, label)) {
      *frame = l.second;
      return true;
    }
  return false;
}

movie_def_impl::movie_def_impl() = default;

movie_def_impl::~movie_def_impl() {
  if (sound_handler* sh = get_sound_handler())
    for (int h : m_sound_handles) sh->delete_sound(h);
}

character_def* movie_def_impl::get_character_def(int id) const {
  auto it = m_characters.find(id);
  return it == m_characters.end() ? nullptr : it->second.get();
}

// The id names the new definition at once, so that tags read later can look it up. A definition
// from the main timeline is also queued as a tag of the current frame, which sets the id again
// whenever that frame plays.
void movie_def_impl::add_character(int id, std::shared_ptr<character_def> c) {
  c->m_id = id;
  if (m_characters.count(id)) log_parse("  character %d is defined again\n", id);
  m_characters[id] = c;
  // Instances on the stage point at their definitions: the tag keeps every
  // definition alive as long as the movie, whatever the id names later.
  if (m_define_target == this) {
    auto tag = std::make_unique<define_character_tag>();
    tag->m_id = id;
    tag->m_def = std::move(c);
    m_pending.push_back(std::move(tag));
  } else {
    m_kept_definitions.push_back(std::move(c));
  }
}

// A bitmap that loses its id to another definition, or to none, is told to forget. Setting the
// same definition again, as a frame that plays twice does, leaves it alone. A null definition
// frees the id.
void movie_def_impl::set_character(int id, std::shared_ptr<character_def> c) {
  auto it = m_characters.find(id);
  if (it != m_characters.end() && it->second != c)
    if (auto* b = dynamic_cast<bitmap_character*>(it->second.get()))
      if (bitmap_info* bi = b->get_bitmap_info()) bi->forget();
  if (c) m_characters[id] = std::move(c);
  else m_characters.erase(id);
}

// Reading leaves an id on its last definition, so playing has to set it anew. If id 5 is defined
// in frames 1 and 2, going back to frame 1 makes it name the first one again.
void define_character_tag::execute(sprite_instance* m) {
  if (movie_def_impl* md = m->get_movie_def()) md->set_character(m_id, m_def);
}

void free_character_tag::execute(sprite_instance* m) {
  if (movie_def_impl* md = m->get_movie_def()) md->set_character(m_id, nullptr);
}

// An unknown id and a character that is no bitmap both give null, as dynamic_cast passes null
// through.
bitmap_info* movie_def_impl::get_bitmap_info(int id) {
  auto* b = dynamic_cast<bitmap_character*>(get_character_def(id));
  return b ? b->get_bitmap_info() : nullptr;
}

sound_sample* movie_def_impl::get_sound_sample(int id) {
  auto it = m_sounds.find(id);
  return it == m_sounds.end() ? nullptr : &it->second;
}

// The first export under a name wins, and -1 stands for no such name.
int movie_def_impl::get_exported_id(const std::string& name) const {
  for (const auto& e : m_exports)
    if (names_equal(e.first, name)) return e.second;
  return -1;
}

bool movie_def_impl::read(tu_file* in) {
  std::vector<uint8_t> bytes;
  if (!in->read_all(&bytes)) {
    log_error("error: can't read the movie file\n");
    return false;
  }
  return read_from_memory(bytes.data(), bytes.size());
}

// The frames a timeline holds: its show-frame tags, and one more for tags after
// the last of them. Reads tag headers only and goes back to where it started.
static int count_frames(stream* in) {
  size_t start = in->get_position();
  int frames = 0;
  // True while tags have come since the last show-frame. The end tag leaves the loop before it is
  // updated, so show, place, end gives 2 frames, and show, place, show, end gives 2 as well.
  bool open_frame = false;
  // Counting stops just past the limit, so the result can exceed kMaxFrames and callers clamp it.
  while (in->get_position() < in->get_tag_end_position() && frames <= kMaxFrames) {
    int t = in->open_tag();
    if (t < 0) break;
    in->close_tag();
    if (t == 0) break;
    if (t == 1) frames++;
    open_frame = t != 1;
  }
  // The real reading starts from the same place afterwards, so neither the position nor a failure
  // met while counting may remain.
  in->set_position(start);
  in->clear_failed();
  return frames + (open_frame ? 1 : 0);
}

// Checks the header, makes its own copy of the body and then reads tags from it, so the caller's
// bytes are not needed after the return. A false return means that no tag was read.
bool movie_def_impl::read_from_memory(const uint8_t* data, size_t size) {
  if (size < 8 || !((data[0] == 'F' || data[0] == 'C') && data[1] == 'W' && data[2] == 'S')) {
    log_error("gameswf::movie_def_impl::read() -- file does not start with a SWF header!\n");
    return false;
  }
  bool compressed = data[0] == 'C';
  m_version = data[3];
  // The length is little-endian and includes the 8 header bytes: 10 27 00 00 in hex is 10000,
  // which leaves a body of 9992. The top byte is widened to unsigned first, because shifting 0x80
  // or more by 24 would not fit an int.
  uint32_t file_length = data[4] | (data[5] << 8) | (data[6] << 16) | (static_cast<uint32_t>(data[7]) << 24);
  log_parse("version = %d, file_length = %u\n", m_version, file_length);
  if (file_length < 8) {
    log_error("error: SWF header gives a length of %u bytes, below its own header\n", file_length);
    return false;
  }
  // This has to come before the body is allocated, since its size is taken from the header's word.
  if (file_length > kMaxMovieBytes) {
    log_error("error: SWF header gives a length of %u bytes, past the limit of %zu\n", file_length, kMaxMovieBytes);
    return false;
  }
  auto body = std::make_shared<std::vector<uint8_t>>();
  size_t body_size = file_length - 8;
  if (compressed) {
    log_parse("file is compressed.\n");
    body->resize(body_size);
    long n = inflate_buffer(data + 8, size - 8, body->data(), body_size);
    if (n < 0) return false;
    // A body that inflates to less than promised is cut to what arrived, so that the stream does
    // not read the zeros left behind it as tags.
    if (static_cast<size_t>(n) < body_size) {
      log_error("error: SWF header gives %zu bytes of movie, the data inflates to %ld\n", body_size, n);
      body->resize(static_cast<size_t>(n));
    }
  } else {
    if (body_size > size - 8) {
      log_error("error: SWF header gives a length of %u bytes, the file has %zu\n", file_length, size);
      body_size = size - 8;
    }
    body->assign(data + 8, data + 8 + body_size);
  }
  // The stream, action tags and deferred bitmaps all share this buffer and refer to it by
  // position, counted from after the 8 header bytes. Its contents must not change from here on.
  m_data = body;
  m_stream = std::make_unique<stream>(m_data);
  stream* s = m_stream.get();
  s->read_rect(&m_frame_size);
  // The rate is fixed point with 8 fraction bits: 0x1E80 is 7808, and 7808 / 256 gives 30.5 frames
  // a second.
  m_frame_rate = s->read_u16() / 256.0f;
  m_frame_count = s->read_u16();
  // One test covers the three reads above, as the stream keeps its failed state until it is
  // cleared.
  if (s->failed()) {
    log_error("error: SWF header is cut short\n");
    return false;
  }
  if (m_frame_count > kMaxFrames) {
    log_error("error: SWF header gives %d frames, past the limit of %d\n", m_frame_count, kMaxFrames);
    return false;
  }
  // The header's count is advice (ffmpeg writes 0): the movie plays the frames it holds.
  int held = count_frames(s);
  if (held != m_frame_count) log_parse("header gives %d frames, the movie holds %d\n", m_frame_count, held);
  // Even a movie without tags gets one frame.
  m_frame_count = std::clamp(held, 1, kMaxFrames);
  log_parse("xmin = %g, ymin = %g, xmax = %g, ymax = %g\n", m_frame_size.m_x_min / 20, m_frame_size.m_y_min / 20,
            m_frame_size.m_x_max / 20, m_frame_size.m_y_max / 20);
  log_parse("frame rate = %f, frames = %d\n", m_frame_rate, m_frame_count);
  // Must be set before read_tags, because the sprite and bitmap loaders choose by it whether to
  // decode now or later.
  m_load_flag = player::get_create_load_flag();
  // A deferred movie stops once frame 0 is complete and ensure_frame_loaded fetches the rest,
  // while -1 reads to the end. That full read may destroy the stream, so s must not be used after
  // this call.
  read_tags(s, this, m_load_flag == LOAD_DEFERRED ? 0 : -1, false, true);
  return true;
}

// Reading goes on from where the stream last stopped, until the wanted frame is complete: for
// frame 4 with two frames held, it stops at five. This relies on everyone else who moves the
// stream putting it back.
void movie_def_impl::ensure_frame_loaded(int frame) {
  if (m_read_done || frame < get_loading_frame() || !m_stream) return;
  read_tags(m_stream.get(), this, frame, false, false);
}

// Looks ahead through the unread tags for labels, once, without loading a frame.
void movie_def_impl::scan_labels() {
  if (m_labels_known || m_read_done || !m_stream) return;
  read_tags(m_stream.get(), this, 0, true, false);
}

// Reads tags into the target up to the end of the innermost open tag or limit, so a sprite stays
// within its own record. A target_frame of -1 means all of it; otherwise reading stops when that
// frame is complete. In label mode only labels are collected and the position is put back.
void movie_def_impl::read_tags(stream* in, timeline_def* target, int target_frame, bool label_mode, bool count) {
  size_t start_pos = in->get_position();
  int start_frames = static_cast<int>(target->m_frames.size());
  int label_frame = start_frames;
  bool main = target == this;
  while (in->get_position() < in->get_tag_end_position()) {
    int loaded = label_mode ? label_frame : static_cast<int>(target->m_frames.size());
    // Frames count from 0, so holding more than target_frame of them means that the wanted one is
    // complete.
    if (!label_mode && target_frame >= 0 && loaded > target_frame) break;
    if (loaded >= kMaxFrames) {
      log_error("error: timeline has more than %d frames; the rest is not read\n", kMaxFrames);
      break;
    }
    int t = in->open_tag();
    if (t < 0) break;
    // Labels of loaded frames are known already, so counting starts after them. With three frames
    // loaded, a show-frame followed by a label puts that label on frame 4, counted from 0.
    if (label_mode) {
      if (t == 1) label_frame++;
      else if (t == 43) target->m_labels.emplace_back(in->read_string(), label_frame);
      in->close_tag();
      continue;
    }
    if (t == 1) {
      log_parse(main ? "  show_frame\n" : "  show_frame (sprite)\n");
      // Loaders gather their tags in m_pending, and the show-frame tag closes them off as one
      // frame. The clear gives the moved-from list a definite empty state.
      target->m_frames.push_back(std::move(target->m_pending));
      target->m_pending.clear();
    } else if (loader_function f = get_tag_loader(t)) {
      // Tags inside a sprite are not counted, nor are those of a deferred movie's later frames.
      if (count && main) count_tag(t);
      // Reading a sprite comes back into this method and changes the define target. Without
      // putting it back, the sprite's own add_character call, made after its contents are read,
      // would not queue its definition on the outer timeline.
      timeline_def* outer = m_define_target;
      m_define_target = target;
      f(in, t, this, target);
      m_define_target = outer;
      // The failure belongs to this tag alone. Left set, it would make the loaders that follow see
      // their own data as cut short.
      if (in->failed()) {
        log_error("error: tag type %d is cut short; what it gave is kept\n", t);
        in->clear_failed();
      }
    } else {
      log_msg("*** no tag loader for type %d\n", t);
      if (get_verbose_parse()) {
        size_t end = in->get_tag_end_position();
        for (size_t p = in->get_position(); p < end; p += 16) {
          char line[16 * 3 + 20] = {};
          size_t n = std::min<size_t>(16, end - p);
          // Each call writes two digits and a closing zero, which the next pair overwrites.
          for (size_t i = 0; i < n; i++) std::snprintf(line + i * 2, 3, "%02X", in->data()[p + i]);
          log_parse("%s\n", line);
        }
      }
    }
    // Goes to the end of the tag however much the loader read, so loaders may leave bytes unread.
    in->close_tag();
    if (t == 0) {
      if (in->get_position() != in->get_tag_end_position())
        log_msg("warning: hit stream-end tag, but not at the end of the file yet; stopping for safety\n");
      break;
    }
  }
  if (label_mode) {
    // The frames scanned here are still to be loaded, so reading must resume at the same tag.
    in->set_position(start_pos);
    m_labels_known = true;
    return;
  }
  // A read without a target frame counts as finished even if a bad tag header or the frame limit
  // stopped it early.
  bool at_end = in->get_position() >= in->get_tag_end_position() || target_frame < 0;
  if (at_end) {
    // Tags after the last show-frame still become a frame of their own.
    if (!target->m_pending.empty()) target->m_frames.push_back(std::move(target->m_pending));
    target->m_pending.clear();
  }
  if (main) {
    if (at_end) {
      m_read_done = true;
      m_labels_known = true;
    }
    // Deferred sprites and frames would still need the stream, so it goes only when everything is
    // loaded under both flags. For the main timeline this destroys the object that in points to.
    if (m_read_done && player::get_create_load_flag() == LOAD_ALL && m_load_flag == LOAD_ALL) m_stream.reset();
  }
  (void)start_frames;
}

// ---- sprites -----------------------------------------------------------------------------------

bool sprite_def::read(stream* in) {
  // The stored count is read only to step past it. The next line replaces it with the number of
  // frames the tags really form.
  m_frame_count = in->read_u16();
  m_frame_count = std::clamp(count_frames(in), 1, kMaxFrames);
  log_parse("  frames = %d\n", m_frame_count);
  m_movie->read_tags(in, this, -1, false, false);
  log_parse("  -- sprite END --\n");
  return true;
}

// The wanted frame does not matter, because a sprite is loaded whole. The movie's stream is
// borrowed for this and handed back as it was, since the main timeline may have stopped partway
// through it.
void sprite_def::ensure_frame_loaded(int frame) {
  (void)frame;
  if (m_read_done || !m_movie->m_stream) return;
  // A deferred sprite is read whole on its first use, from its own record.
  stream* in = m_movie->m_stream.get();
  size_t saved = in->get_position();
  int depth = in->tag_depth();
  // Set before reading, so that a sprite is read once at most, even when its data is damaged.
  m_read_done = true;
  in->set_position(m_deferred_pos);
  // The limit makes the end of the sprite's record count as the end of the data for read_tags.
  in->push_limit(m_deferred_end);
  read(in);
  // The limit is removed only if it is still in place after the read.
  if (in->tag_depth() > depth) in->pop_limit();
  in->set_position(saved);
  in->clear_failed();
}

// A sprite has no label-only pass: loading it whole records its labels through frame_label_loader.
void sprite_def::scan_labels() { ensure_frame_loaded(0); }

// ---- loaders ---------------------------------------------------------------------------------

namespace {

// Being listed with this loader marks a type as known, so read_tags steps over it without the
// message about a missing loader.
void null_loader(stream*, int, movie_def_impl*, timeline_def*) {}

void end_loader(stream*, int, movie_def_impl*, timeline_def*) {}

// ActionScript 3 (the FileAttributes flag or DoABC code): this player runs only
// ActionScript 1 and 2, so such a movie shows its drawings and says so, once.
void actionscript3_loader(stream* in, int tag_type, movie_def_impl* m, timeline_def*) {
  // Type 69 also occurs in movies without ActionScript 3, so its 0x08 bit decides. Type 82 is
  // reported without a look inside.
  if (tag_type == 69 && !(in->read_u8() & 0x08)) return;
  if (m->m_as3_reported) return;
  m->m_as3_reported = true;
  log_error("error: this movie's ActionScript 3 scripts are not run; only what it draws is shown\n");
}

// A shape that cannot be read leaves its id as it was.
void define_shape_loader(stream* in, int tag_type, movie_def_impl* m, timeline_def*) {
  int id = in->read_u16();
  log_parse("  shape_loader: id = %d\n", id);
  auto s = std::make_shared<shape_def>();
  if (s->read(in, tag_type, m)) m->add_character(id, s);
}

// The id is freed when the frame plays and not while reading, so later tags can still look it up.
// A tag cut short before its id is dropped.
void free_character_loader(stream* in, int, movie_def_impl*, timeline_def* target) {
  auto tag = std::make_unique<free_character_tag>();
  tag->m_id = in->read_u16();
  if (!in->failed()) target->m_pending.push_back(std::move(tag));
}

void place_object_loader(stream* in, int tag_type, movie_def_impl* m, timeline_def* target) {
  auto tag = std::make_unique<place_object_tag>();
  // The tag gets the movie's bytes as well, because its clip actions stay there and are kept as
  // positions.
  tag->read(in, tag_type, m->m_version, m->m_data);
  target->m_pending.push_back(std::move(tag));
}

void remove_object_loader(stream* in, int tag_type, movie_def_impl*, timeline_def* target) {
  auto tag = std::make_unique<remove_object_tag>();
  // Type 5 carries a character id ahead of the depth and type 28 has the depth alone. The id is
  // not needed, as removal goes by depth.
  if (tag_type == 5) in->read_u16();
  tag->m_depth = in->read_u16();
  target->m_pending.push_back(std::move(tag));
}

// The script is not copied. The tag keeps its byte range and a share of the movie's data, which
// therefore stays valid after the stream is gone.
void do_action_loader(stream* in, int tag_type, movie_def_impl* m, timeline_def* target) {
  if (tag_type == 59) in->read_u16();  // the sprite id of an init action
  auto tag = std::make_unique<do_action_tag>();
  tag->m_code = m->m_data;
  tag->m_start = in->get_position();
  tag->m_end = in->get_tag_end_position();
  target->m_pending.push_back(std::move(tag));
}

void set_background_color_loader(stream* in, int, movie_def_impl* m, timeline_def* target) {
  auto tag = std::make_unique<set_background_color_tag>();
  in->read_rgb(&tag->m_color);
  // The movie takes the colour while reading, so the last such tag read decides. Playing the tag
  // changes nothing.
  m->m_background = tag->m_color;
  target->m_pending.push_back(std::move(tag));
}

void frame_label_loader(stream* in, int, movie_def_impl*, timeline_def* target) {
  std::string label = in->read_string();
  int frame = static_cast<int>(target->m_frames.size());
  // A look-ahead by scan_labels may have recorded this label before its frame was loaded. The same
  // name on another frame is still added.
  for (const auto& l : target->m_labels)
    if (l.second == frame && l.first == label) return;
  target->m_labels.emplace_back(label, frame);
}

void export_loader(stream* in, int, movie_def_impl* m, timeline_def*) {
  int count = in->read_u16();
  // The count comes from the file, so a cut-short tag has to end the loop. A pair that was only
  // partly read is not kept.
  for (int i = 0; i < count && !in->failed(); i++) {
    int id = in->read_u16();
    std::string name = in->read_string();
    if (!in->failed()) m->m_exports.emplace_back(name, id);
  }
}

void define_sprite_loader(stream* in, int, movie_def_impl* m, timeline_def*) {
  int id = in->read_u16();
  log_parse("  sprite\n  char id = %d\n", id);
  auto s = std::make_shared<sprite_def>(m);
  if (m->m_load_flag == LOAD_DEFERRED) {
    s->m_deferred = true;
    s->m_read_done = false;
    // The record starts at the sprite's own frame count, as sprite_def::read expects to read that
    // field itself.
    s->m_deferred_pos = in->get_position();
    s->m_deferred_end = in->get_tag_end_position();
    // The frame count is known at once; the frames come on first use.
    size_t p = in->get_position();
    // Steps past the stored count, so that count_frames starts at the first tag.
    in->read_u16();
    s->m_frame_count = std::clamp(count_frames(in), 1, kMaxFrames);
    in->set_position(p);
  } else {
    s->read(in);
  }
  m->add_character(id, s);
}

// DefineButton (7) and DefineButton2 (34).
void define_button_loader(stream* in, int tag_type, movie_def_impl* m, timeline_def*) {
  int id = in->read_u16();
  auto b = std::make_shared<button_def>(m);
  if (b->read(in, tag_type, m->m_data)) m->add_character(id, b);
}

// The tables are copied into the movie for the bitmaps of type 6, which are decoded with them, so
// they must come earlier in the file. An empty tag leaves earlier tables in place.
void jpeg_tables_loader(stream* in, int, movie_def_impl* m, timeline_def*) {
  size_t n = in->remaining();
  if (n == 0) return;
  const uint8_t* p = in->read_span(n);
  m->m_jpeg_tables.assign(p, p + n);
  m->m_has_jpeg_tables = true;
}

// The shared pointer takes ownership of what the render handler returns. Should that be null, both
// callers put an empty bitmap in its place.
std::shared_ptr<bitmap_info> make_deferred(const image_bitmap_info::deferred& d) {
  if (render_handler* r = get_render_handler()) return std::shared_ptr<bitmap_info>(r->create_bitmap_deferred(d));
  auto b = std::make_shared<image_bitmap_info>();
  b->set_deferred(d);
  return b;
}

void define_bits_loader(stream* in, int tag_type, movie_def_impl* m, timeline_def*) {
  int id = in->read_u16();
  size_t jpeg_size = in->remaining();
  size_t alpha_pos = 0;
  // Type 35 puts the length of the JPEG data first and the alpha data after it. In the other types
  // the JPEG data fills the rest of the tag.
  if (tag_type == 35) {
    jpeg_size = in->read_u32();
    if (jpeg_size > in->remaining()) {
      log_error("error: bitmap %d gives %zu bytes of JPEG data, the tag has %zu\n", id, jpeg_size, in->remaining());
      return;
    }
    // Where the alpha data starts: JPEG data of 500 bytes at position 100 puts it at 600.
    alpha_pos = in->get_position() + jpeg_size;
  }
  log_parse("  define_bits_jpeg%d_loader: charid = %d pos = 0x%zx\n", tag_type == 35 ? 3 : 2, id, in->get_position());
  size_t start = in->get_position();
  size_t end = in->get_tag_end_position();
  const uint8_t* data = in->data() + start;
  std::shared_ptr<bitmap_info> bi;
  // A bitmap that takes over an id (a movie showing its frames so) decodes when
  // shown, so that a long movie does not hold every picture at once.
  bool redefined = m->get_character_def(id) != nullptr;
  // Type 6 is decoded at once in either case, so a deferred bitmap is of type 21 or 35.
  if ((m->m_load_flag == LOAD_DEFERRED || redefined) && tag_type != 6) {
    image_bitmap_info::deferred d;
    // The size is needed before the picture is decoded, so it is taken from the JPEG header now.
    // Without one the id is not defined.
    if (!jpeg_header(data, tag_type == 35 ? jpeg_size : end - start, &d.width, &d.height)) {
      log_error("error: bitmap %d has no readable JPEG header\n", id);
      return;
    }
    d.data = m->m_data;
    d.start = start;
    d.end = end;
    // The same field holds the pixel format for lossless bitmaps, while here 102 marks plain JPEG
    // data and 103 JPEG data with alpha.
    d.kind = tag_type == 21 ? 102 : 103;
    d.extra = static_cast<int>(alpha_pos);
    // The movie owns the bitmap, so a strong pointer back would keep both alive for good.
    d.movie = m->weak_from_this();
    bi = make_deferred(d);
  } else if (tag_type == 6) {
    bi = decode_jpeg_with_tables(data, end - start, m, nullptr);
  } else if (tag_type == 21) {
    bi = decode_jpeg(data, end - start, nullptr);
  } else {
    bi = decode_jpeg_alpha(data, end - start, jpeg_size, nullptr);
  }
  // A picture that does not decode still defines its id, as an empty bitmap, so that tags naming
  // it find a character.
  if (!bi) bi = std::make_shared<image_bitmap_info>();
  m->add_character(id, std::make_shared<bitmap_character>(bi));
}

void define_bits_lossless_loader(stream* in, int tag_type, movie_def_impl* m, timeline_def*) {
  int id = in->read_u16();
  int format = in->read_u8();
  int width = in->read_u16();
  int height = in->read_u16();
  log_parse("  defbitslossless2: tag_type = %d, id = %d, fmt = %d, w = %d, h = %d\n", tag_type, id, format, width,
            height);
  if (in->failed()) return;
  // Checked before decoding, which would size its pixels by these fields. The id still gets an
  // empty bitmap.
  if (!image::size_ok(width, height)) {
    log_error("error: bitmap %d of %dx%d pixels is empty or past the size limit\n", id, width, height);
    m->add_character(id, std::make_shared<bitmap_character>(std::make_shared<image_bitmap_info>()));
    return;
  }
  size_t start = in->get_position();
  size_t end = in->get_tag_end_position();
  std::shared_ptr<bitmap_info> bi;
  // Waits under the same conditions as a JPEG bitmap: a deferred movie, or an id that is already
  // taken.
  if (m->m_load_flag == LOAD_DEFERRED || m->get_character_def(id)) {
    image_bitmap_info::deferred d;
    d.data = m->m_data;
    d.start = start;
    d.end = end;
    d.kind = format;
    d.extra = tag_type;
    d.width = width;
    d.height = height;
    d.movie = m->weak_from_this();
    bi = make_deferred(d);
  } else {
    bi = decode_lossless(in->data() + start, end - start, tag_type, format, width, height, nullptr);
  }
  if (!bi) bi = std::make_shared<image_bitmap_info>();
  m->add_character(id, std::make_shared<bitmap_character>(bi));
}

// One byte holds it all, from the top: four bits of format, two of rate, one of sample size, one
// of stereo. 0x2F gives format 2, 44100 Hz, 16 bits, stereo. Two bits cannot index past the four
// rates.
void read_sound_format(stream* in, sound_sample* s, int* bits) {
  in->align();
  s->m_format = static_cast<int>(in->read_uint(4));
  static const int rates[] = {5512, 11025, 22050, 44100};
  s->m_rate = rates[in->read_uint(2)];
  *bits = in->read_uint(1) ? 16 : 8;
  s->m_stereo = in->read_uint(1) != 0;
  in->align();
}

// Event sounds handed to the sound handler: MP3 as stored (without the seek
// field), everything else as 16-bit samples.
void define_sound_loader(stream* in, int, movie_def_impl* m, timeline_def*) {
  int id = in->read_u16();
  sound_sample s;
  int bits;
  read_sound_format(in, &s, &bits);
  uint32_t sample_count = in->read_u32();
  if (in->failed()) return;
  // The format field has four bits; codes past the handler's formats (Speex
  // and the reserved ones) have no decoder here.
  if (s.m_format > sound_handler::FORMAT_NATIVE16) {
    log_error("error: sound %d has unsupported format %d\n", id, s.m_format);
    return;
  }
  sound_handler* sh = get_sound_handler();
  size_t size = in->remaining();
  const uint8_t* data = in->read_span(size);
  std::vector<int16_t> pcm;
  const void* out = data;
  size_t out_bytes = size;
  int format = s.m_format;
  constexpr size_t kMaxSamples = 48000u * 2 * 600;  // ten minutes of stereo
  if (s.m_format == sound_handler::FORMAT_ADPCM) {
    // The tag's sample count also bounds the output, and a stereo sample is two values: 1000
    // samples allow 2000.
    pcm = adpcm_decode(data, size, s.m_stereo, std::min<size_t>(kMaxSamples, sample_count * (s.m_stereo ? 2u : 1u)));
    out = pcm.data();
    out_bytes = pcm.size() * 2;
    format = sound_handler::FORMAT_NATIVE16;
  } else if ((s.m_format == 0 || s.m_format == 3) && bits == 8) {
    pcm.reserve(size);
    // Stored 8-bit samples are unsigned around 128, so 128 becomes 0 and 255 becomes 127 * 256 =
    // 32512.
    for (size_t i = 0; i < size; i++) pcm.push_back(static_cast<int16_t>((data[i] - 128) << 8));
    out = pcm.data();
    out_bytes = pcm.size() * 2;
    format = sound_handler::FORMAT_NATIVE16;
  } else if (s.m_format == sound_handler::FORMAT_MP3) {
    if (size < 2) return;
    out = data + 2;
    out_bytes = size - 2;
  } else if (s.m_format == 0 || s.m_format == 3) {
    format = sound_handler::FORMAT_NATIVE16;
    // Half a sample at the end is dropped: 5 bytes become 4.
    out_bytes &= ~static_cast<size_t>(1);
  }
  s.m_format = format;
  // The samples handed over may lie in pcm, which ends with this function. Without a handler the
  // sound is still recorded, so that start_sound_loader knows its id.
  if (sh) {
    s.m_handle = sh->create_sound(out, static_cast<int>(out_bytes), static_cast<int>(sample_count),
                                  static_cast<sound_handler::format_type>(format), s.m_rate, s.m_stereo);
  }
  m->m_sounds[id] = s;
}

// The in and out points are read only to reach the loop count. The handle is looked up now and not
// at play, so the sound has to be defined earlier in the file.
void start_sound_loader(stream* in, int, movie_def_impl* m, timeline_def* target) {
  int id = in->read_u16();
  uint8_t flags = in->read_u8();
  auto tag = std::make_unique<start_sound_tag>();
  tag->m_stop = flags & 0x20;
  if (flags & 0x01) in->read_u32();
  if (flags & 0x02) in->read_u32();
  if (flags & 0x04) tag->m_loops = in->read_u16();
  sound_sample* s = m->get_sound_sample(id);
  if (!s) {
    log_error("error: start sound of unknown sound %d\n", id);
    return;
  }
  tag->m_handle = s->m_handle;
  target->m_pending.push_back(std::move(tag));
}

void sound_stream_head_loader(stream* in, int, movie_def_impl*, timeline_def* target) {
  in->read_u8();  // playback format
  int bits;
  read_sound_format(in, &target->m_stream_sound, &bits);
  in->read_u16();
  int format = target->m_stream_sound.m_format;
  if (format == sound_handler::FORMAT_MP3) in->read_s16();
  // The handler is given the format it will receive, 16-bit samples for everything but MP3. The
  // stored format is put back below, because sound_stream_block_loader chooses its decoder by it.
  if (format != sound_handler::FORMAT_MP3) target->m_stream_sound.m_format = sound_handler::FORMAT_NATIVE16;
  if (sound_handler* sh = get_sound_handler())
    target->m_stream_sound.m_handle =
        sh->create_sound(nullptr, 0, 0, static_cast<sound_handler::format_type>(target->m_stream_sound.m_format),
                         target->m_stream_sound.m_rate, target->m_stream_sound.m_stereo);
  target->m_stream_sound.m_format = format;
}

void sound_stream_block_loader(stream* in, int, movie_def_impl*, timeline_def* target) {
  sound_sample& s = target->m_stream_sound;
  if (s.m_handle < 0) return;
  sound_handler* sh = get_sound_handler();
  if (!sh) return;
  // The frame being filled is not in m_frames yet, so with four complete frames this block belongs
  // to frame 4, counted from 0.
  int frame = static_cast<int>(target->m_frames.size());
  if (s.m_format == sound_handler::FORMAT_MP3) {
    // An MP3 block has two 16-bit fields ahead of its data, which must not reach the decoder.
    in->read_u16();
    in->read_s16();
  }
  size_t size = in->remaining();
  const uint8_t* data = in->read_span(size);
  if (s.m_format == sound_handler::FORMAT_ADPCM) {
    // The cap is ten seconds of 48 kHz stereo, 960000 values, for a single block.
    auto pcm = adpcm_decode(data, size, s.m_stereo, 48000u * 2 * 10);
    sh->append_sound(s.m_handle, pcm.data(), static_cast<int>(pcm.size() * 2), frame);
  } else {
    sh->append_sound(s.m_handle, data, static_cast<int>(size), frame);
  }
  target->m_stream_frames.push_back(frame);
}

struct loader_entry {
  int type;
  loader_function fn;
};

// Exactly the tag types this player reads; the ones it has no use for read nothing.
const loader_entry kLoaders[] = {
    {0, end_loader},  {2, define_shape_loader}, {3, free_character_loader}, {4, place_object_loader}, {5, remove_object_loader},
    {6, define_bits_loader}, {7, define_button_loader}, {8, jpeg_tables_loader}, {9, set_background_color_loader},
    {10, define_font_loader}, {11, define_text_loader}, {12, do_action_loader}, {13, define_font_info_loader},
    {14, define_sound_loader}, {15, start_sound_loader}, {17, null_loader}, {18, sound_stream_head_loader},
    {19, sound_stream_block_loader}, {20, define_bits_lossless_loader}, {21, define_bits_loader},
    {22, define_shape_loader}, {24, null_loader}, {26, place_object_loader}, {28, remove_object_loader},
    {32, define_shape_loader}, {33, define_text_loader}, {34, define_button_loader}, {35, define_bits_loader},
    {36, define_bits_lossless_loader}, {37, define_edit_text_loader}, {39, define_sprite_loader},
    {43, frame_label_loader}, {45, sound_stream_head_loader}, {46, define_morph_shape_loader}, {48, define_font_loader},
    {56, export_loader}, {57, null_loader}, {58, null_loader}, {59, do_action_loader},
    {60, define_video_stream_loader}, {61, video_frame_loader}, {62, define_font_info_loader}, {64, null_loader}, {66, null_loader},
    {69, actionscript3_loader}, {70, place_object_loader}, {73, null_loader}, {74, null_loader},
    {75, define_font_loader}, {76, null_loader}, {77, null_loader}, {82, actionscript3_loader},
    {83, define_shape_loader},
    {84, define_morph_shape_loader}, {86, null_loader}, {88, null_loader},
};

}  // namespace

// Null means that the type is not in the table, which read_tags reports. Types listed with
// null_loader still return a function.
loader_function get_tag_loader(int tag_type) {
  for (const auto& e : kLoaders)
    if (e.type == tag_type) return e.fn;
  return nullptr;
}

bool has_tag_loader(int tag_type) { return get_tag_loader(tag_type) != nullptr; }

// ---- control tags ------------------------------------------------------------------------------

void place_object_tag::read(stream* in, int tag_type, int version, std::shared_ptr<const std::vector<uint8_t>> data) {
  m_tag_type = tag_type;
  m_code = std::move(data);
  if (tag_type == 4) {
    m_character_id = in->read_u16();
    m_depth = in->read_u16();
    m_has_char = true;
    m_has_matrix = true;
    in->read_matrix(&m_matrix);
    // Type 4 has no flag for the colour transform, so bytes left over after the matrix are the
    // only sign of it.
    if (in->remaining() > 0) {
      m_has_cxform = true;
      in->read_cxform_rgb(&m_cxform);
    }
    return;
  }
  uint8_t flags = in->read_u8();
  uint8_t flags3 = tag_type == 70 ? in->read_u8() : 0;
  m_depth = in->read_u16();
  // The class name is not used, but it lies ahead of the other fields and has to be read to reach
  // them.
  bool has_class = (flags3 & 0x08) || ((flags3 & 0x10) && (flags & 0x02));
  if (has_class) in->read_string();
  m_move = flags & 0x01;
  m_has_char = flags & 0x02;
  m_has_matrix = flags & 0x04;
  m_has_cxform = flags & 0x08;
  m_has_ratio = flags & 0x10;
  m_has_name = flags & 0x20;
  m_has_clip_depth = flags & 0x40;
  bool has_actions = flags & 0x80;
  // The optional fields follow in this fixed order, each present only when its flag is set, so
  // reading one too many or too few shifts the rest. Flags of 0x26 give a character id, a matrix
  // and a name.
  if (m_has_char) m_character_id = in->read_u16();
  if (m_has_matrix) in->read_matrix(&m_matrix);
  if (m_has_cxform) in->read_cxform_rgba(&m_cxform);
  if (m_has_ratio) m_ratio = in->read_u16();
  if (m_has_name) m_name = in->read_string();
  if (m_has_clip_depth) m_clip_depth = in->read_u16();
  if (tag_type == 70) {
    if (flags3 & 0x01) {  // filters: not drawn; their bytes stop the rest of the tag
      return;
    }
    if (flags3 & 0x02) in->read_u8();  // blend mode
    if (flags3 & 0x04) in->read_u8();  // bitmap cache
  }
  if (!has_actions) return;
  in->read_u16();
  // From version 6 on the event flags take 32 bits instead of 16, both in the summary skipped here
  // and in each entry.
  bool wide = version >= 6;
  if (wide) in->read_u32();
  else in->read_u16();
  while (!in->failed()) {
    uint32_t event_flags = wide ? in->read_u32() : in->read_u16();
    // An entry with no flags closes the list.
    if (event_flags == 0 || in->failed()) break;
    uint32_t size = in->read_u32();
    if (size > in->remaining()) {
      log_error("error: clip action of %u bytes runs past its tag\n", size);
      break;
    }
    size_t start = in->get_position();
    size_t code_start = start;
    // The key code counts towards the entry's size, so only the start of the code moves and the
    // end stays at start + size.
    if (wide && (event_flags & 0x20000)) code_start++;  // key code
    // Entries past the first 64 are stepped over without being kept.
    if (m_events.size() < 64) m_events.push_back({event_flags, code_start, start + size});
    in->set_position(start + size);
  }
}

void remove_object_tag::execute(sprite_instance* m) { m->remove_character(m_depth); }

void place_object_tag::execute(sprite_instance* m) { m->place_character(this); }

void do_action_tag::execute(sprite_instance* m) {
  // The script is only queued here, and the root decides when it runs.
  if (root* r = m->get_root_object()) r->queue_action(m, m_code, m_start, m_end);
}

void start_sound_tag::execute(sprite_instance*) {
  sound_handler* sh = get_sound_handler();
  if (!sh || m_handle < 0) return;
  if (m_stop) sh->stop_sound(m_handle);
  else sh->play_sound(nullptr, m_handle, m_loops);
}

void set_background_color_tag::execute(sprite_instance*) {}

// ---- buttons ----------------------------------------------------------------------------------

namespace {

// Steps over a filter list (SWF 8 and later): the filters are not drawn. False
// when the list is damaged or runs past its tag.
bool skip_filters(stream* in) {
  int count = in->read_u8();
  for (int i = 0; i < count && !in->failed(); i++) {
    // Bytes after the id: drop shadow, blur, glow, bevel, gradient glow, convolution,
    // colour matrix, gradient bevel; the gradients' colours and the convolution's
    // matrix come on top, after their counts.
    static const size_t kSizes[] = {23, 9, 15, 27, 19, 13, 80, 19};
    int id = in->read_u8();
    if (id > 7) return false;
    size_t size = kSizes[id];
    // The gradient filters add 5 bytes per colour, so id 4 with 3 colours takes 19 + 15 = 34 after
    // its count. A 3 by 3 convolution takes 13 + 36 = 49 after its two counts.
    if (id == 4 || id == 7) {
      size += 5 * static_cast<size_t>(in->read_u8());
    } else if (id == 5) {
      size_t columns = in->read_u8(), rows = in->read_u8();
      size += 4 * columns * rows;
    }
    // Tested before moving, so a made-up count cannot carry the position out of the tag.
    if (in->failed() || size > in->remaining()) return false;
    in->set_position(in->get_position() + size);
  }
  return !in->failed();
}

}  // namespace

// Reads the button's records up to a zero byte and then its actions, which stay in the movie's
// data as byte ranges. False comes back only when a damaged filter list stops the reading before
// any record was kept; the button is then not defined.
bool button_def::read(stream* in, int tag_type, std::shared_ptr<const std::vector<uint8_t>> data) {
  m_code = std::move(data);
  const bool button2 = tag_type == 34;
  // Filters and blend modes came with SWF 8; before it those two flag bits are reserved.
  const bool filters = button2 && m_movie->m_version >= 8;
  size_t action_offset_pos = 0;
  uint16_t action_offset = 0;
  if (button2) {
    in->read_u8();
    // The offset to the actions counts from this field itself and not from the start of the tag: a
    // field at 200 holding 50 points to 250. An offset of 0 means no actions.
    action_offset_pos = in->get_position();
    action_offset = in->read_u16();
  }
  for (int i = 0; i < 1024 && !in->failed(); i++) {
    uint8_t flags = in->read_u8();
    if (flags == 0) break;
    button_record r;
    r.m_states = flags & 0x0F;
    r.m_character_id = in->read_u16();
    r.m_depth = in->read_u16();
    in->read_matrix(&r.m_matrix);
    if (button2) in->read_cxform_rgba(&r.m_cxform);
    // Past a damaged filter list the start of the next record is unknown, so reading ends here
    // with the records already kept.
    if (filters && (flags & 0x10) && !skip_filters(in)) {
      log_error("error: button's filter list is damaged or runs past its tag; the rest of it is left out\n");
      return !m_records.empty();
    }
    if (filters && (flags & 0x20)) in->read_u8();
    if (!in->failed()) m_records.push_back(r);
  }
  if (!button2) {
    // One action list, run on release.
    if (in->failed() || in->remaining() == 0) return true;
    m_actions.push_back({0x0008, in->get_position(), in->get_tag_end_position()});
    return true;
  }
  if (action_offset == 0) return true;
  size_t pos = action_offset_pos + action_offset;
  if (!in->set_position(pos) || pos > in->get_tag_end_position()) {
    log_error("error: button actions start past their tag\n");
    return true;
  }
  for (int i = 0; i < 256; i++) {
    size_t start = in->get_position();
    uint16_t size = in->read_u16();
    uint16_t conditions = in->read_u16();
    if (in->failed()) break;
    // The size counts from its own field, so an action at 300 of size 40 has its code from 304 to
    // 340. A size of 0 marks the last action, which runs to the end of the tag.
    size_t end = size ? start + size : in->get_tag_end_position();
    // The second test catches sizes of 1 to 3, which are smaller than the two fields just read and
    // would end the code before it starts.
    if (end > in->get_tag_end_position() || end < in->get_position()) {
      log_error("error: button action of %u bytes runs past its tag\n", size);
      break;
    }
    m_actions.push_back({conditions, in->get_position(), end});
    if (size == 0) break;
    in->set_position(end);
  }
  return true;
}

}  // namespace gameswf
