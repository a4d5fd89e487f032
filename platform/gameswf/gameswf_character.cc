// Instances on the stage: the display list, sprites with their timelines,
// buttons, drawing through the render handler and the hit test that finds the
// active character under a touch.
#include <algorithm>
#include <cmath>

#include "gameswf/gameswf_impl.h"

namespace gameswf {

namespace {

// Maps a handler name to its bit in the flags of a clip event, matching the exact spelling. 0
// means the name has no clip event; on_event then goes straight to the script function.
uint32_t clip_event_flag(const char* name) {
  struct entry {
    const char* name;
    uint32_t flag;
  };
  static const entry kEvents[] = {{"onLoad", 0x1},      {"onEnterFrame", 0x2}, {"onMouseDown", 0x10},
                                  {"onMouseUp", 0x20},  {"onPress", 0x400},    {"onRelease", 0x800},
                                  {"onReleaseOutside", 0x1000}};
  for (const auto& e : kEvents)
    if (std::string(e.name) == name) return e.flag;
  return 0;
}

// The position in this table is the property number, so entries must not be reordered or dropped:
// property_name(6) is "_alpha".
const char* const kPropertyNames[] = {"_x",       "_y",           "_xscale",    "_yscale",     "_currentframe",
                                      "_totalframes", "_alpha",   "_visible",   "_width",      "_height",
                                      "_rotation", "_target",     "_framesloaded", "_name",    "_droptarget",
                                      "_url",     "_highquality", "_focusrect", "_soundbuftime", "_quality",
                                      "_xmouse",  "_ymouse"};

}  // namespace

const char* property_name(int index) {
  if (index < 0 || index >= static_cast<int>(sizeof kPropertyNames / sizeof kPropertyNames[0])) return nullptr;
  return kPropertyNames[index];
}

// ---- character ----------------------------------------------------------------------------

character::character(player* p, character* parent, int id) : as_object(p), m_parent(parent), m_id(id) {
  // The root and the nesting depth come from the parent at construction. Nesting grows by one per
  // level, and place_character and the button constructor compare it with kMaxNesting.
  m_proto = p->object_prototype();
  if (parent) {
    m_root = parent->m_root;
    m_nesting = parent->m_nesting + 1;
  }
}

root* character::get_root_object() const { return m_root; }

sprite_instance* character::get_root_movie() { return m_root ? m_root->get_root_movie() : nullptr; }

// Walks up to the topmost character and concatenates matrices on the way back down, parent before
// child. Nothing is cached, so a changed matrix anywhere above takes effect at the next call.
matrix character::get_world_matrix() const {
  matrix m = m_parent ? m_parent->get_world_matrix() : matrix::identity;
  m.concatenate(m_matrix);
  return m;
}

cxform character::get_world_cxform() const {
  cxform c = m_parent ? m_parent->get_world_cxform() : cxform::identity;
  c.concatenate(m_cxform);
  return c;
}

// Built from the top down: a clip "b" inside "a" on the main timeline gives "_level0.a.b".
// Renaming a character changes the path of everything below it.
std::string character::get_target_path() {
  if (!m_parent) return "_level0";
  return m_parent->get_target_path() + "." + m_name;
}

std::string character::to_string() { return get_target_path(); }

void character::mark_children(std::vector<as_object*>* stack) {
  as_object::mark_children(stack);
  // Marking the parent too keeps the chain above a character alive while a script holds only the
  // character, since paths, matrices and _parent all follow m_parent.
  if (m_parent) stack->push_back(m_parent);
}

bool character::get_member(const std::string& name, as_value* val) {
  if (!name.empty() && name[0] == '_') {
    float sx = m_matrix.get_x_scale(), sy = m_matrix.get_y_scale();
    // The matrix holds positions in twentieths of a pixel while scripts see pixels: a stored 100
    // reads as 5. set_member multiplies by 20 on the way back.
    if (names_equal(name, "_x")) { *val = as_value(m_matrix.m_[0][2] / 20.0); return true; }
    if (names_equal(name, "_y")) { *val = as_value(m_matrix.m_[1][2] / 20.0); return true; }
    if (names_equal(name, "_xscale")) { *val = as_value(sx * 100.0); return true; }
    if (names_equal(name, "_yscale")) { *val = as_value(sy * 100.0); return true; }
    if (names_equal(name, "_alpha")) { *val = as_value(m_cxform.m_[3][0] * 100.0); return true; }
    if (names_equal(name, "_visible")) { *val = as_value(m_visible); return true; }
    if (names_equal(name, "_name")) { *val = as_value(m_name); return true; }
    if (names_equal(name, "_target")) { *val = as_value(get_target_path()); return true; }
    if (names_equal(name, "_parent")) { *val = as_value(static_cast<as_object*>(m_parent)); return true; }
    if (names_equal(name, "_root") || names_equal(name, "_level0")) {
      *val = as_value(static_cast<as_object*>(get_root_movie()));
      return true;
    }
    if (names_equal(name, "_global")) { *val = as_value(m_player->get_global()); return true; }
    if (names_equal(name, "_width") || names_equal(name, "_height")) {
      // The bound is in the character's own coordinates, so its own scale is applied here: 2000
      // units wide at scale 0.5 reads as 2000 * 0.5 / 20 = 50 pixels.
      rect b = get_bound();
      bool w = names_equal(name, "_width");
      *val = as_value((w ? (b.m_x_max - b.m_x_min) * sx : (b.m_y_max - b.m_y_min) * sy) / 20.0);
      return true;
    }
    if (names_equal(name, "_rotation")) {
      *val = as_value(std::atan2(m_matrix.m_[1][0], m_matrix.m_[0][0]) * 180.0 / M_PI);
      return true;
    }
  }
  return as_object::get_member(name, val);
}

// For the position, alpha and scale names, a value that is not finite changes nothing but still
// returns true. NaN therefore never gets into the matrix, and no ordinary member of that name is
// created.
bool character::set_member(const std::string& name, const as_value& val) {
  if (!name.empty() && name[0] == '_') {
    double d = val.to_number();
    bool finite = std::isfinite(d);
    if (names_equal(name, "_x")) { if (finite) m_matrix.m_[0][2] = static_cast<float>(d * 20); return true; }
    if (names_equal(name, "_y")) { if (finite) m_matrix.m_[1][2] = static_cast<float>(d * 20); return true; }
    if (names_equal(name, "_alpha")) { if (finite) m_cxform.m_[3][0] = static_cast<float>(d / 100); return true; }
    if (names_equal(name, "_visible")) { m_visible = val.to_bool(); return true; }
    if (names_equal(name, "_name")) { m_name = val.to_string(); return true; }
    if (names_equal(name, "_xscale") || names_equal(name, "_yscale")) {
      if (!finite) return true;
      int col = names_equal(name, "_xscale") ? 0 : 1;
      float cur = col == 0 ? m_matrix.get_x_scale() : m_matrix.get_y_scale();
      // Both entries of the column are multiplied by the ratio of new to current scale, which
      // keeps the rotation. From scale 2, setting 50 gives 0.5 / 2 = 0.25, and the scale becomes
      // 0.5.
      float f = cur == 0 ? 0 : static_cast<float>(d / 100) / cur;
      if (cur == 0) {
        // A zero scale has no direction to multiply back up, so the value goes on the diagonal, as
        // for an unrotated character.
        m_matrix.m_[col][col] = static_cast<float>(d / 100);
      } else {
        m_matrix.m_[0][col] *= f;
        m_matrix.m_[1][col] *= f;
      }
      return true;
    }
  }
  return as_object::set_member(name, val);
}

// Queues the placement's own actions for this event, runs the root's queue, and only then calls
// the script function of the same name. Without a root, only the function call is left.
void character::on_event(const char* name) {
  if (uint32_t flag = clip_event_flag(name))
    for (const auto& e : m_clip_events)
      if ((e.flags & flag) && m_root) m_root->queue_action(this, m_event_code, e.start, e.end);
  if (m_root) m_root->run_queued_actions();
  call_member_function(this, name, {});
}

// ---- shapes and other plain characters ----------------------------------------------------------

void generic_character::display() {
  if (!m_visible) return;
  // Drawing uses the full world transforms, while point_test below undoes just one matrix, because
  // its point arrives already in the parent's coordinates.
  m_def->display(get_world_matrix(), get_world_cxform());
}

bool generic_character::point_test(float x, float y) {
  if (!m_visible) return false;
  matrix inv;
  inv.set_inverse(m_matrix);
  point p = inv.transform({x, y});
  return m_def->point_test(p.m_x, p.m_y);
}

// ---- display list ---------------------------------------------------------------------------------

void display_list::place(character* ch) {
  auto it = std::lower_bound(m_list.begin(), m_list.end(), ch->m_depth,
                             [](character* c, int depth) { return c->m_depth < depth; });
  // The replaced character may still be in the copy that advance is walking; the removed mark
  // makes that loop pass over it.
  if (it != m_list.end() && (*it)->m_depth == ch->m_depth) {
    (*it)->m_removed = true;
    *it = ch;
  } else {
    m_list.insert(it, ch);
  }
}

void display_list::remove(int depth) {
  for (auto it = m_list.begin(); it != m_list.end(); ++it)
    if ((*it)->m_depth == depth) {
      (*it)->m_removed = true;
      // Depths are unique, so one match is enough, and returning at once matters because erase
      // invalidates the iterator. An unused depth is simply ignored.
      m_list.erase(it);
      return;
    }
}

character* display_list::at_depth(int depth) const {
  for (character* c : m_list)
    if (c->m_depth == depth) return c;
  return nullptr;
}

// Walks in depth order, so of several characters with the same name the lowest one is found.
character* display_list::by_name(const std::string& name) const {
  for (character* c : m_list)
    if (!c->m_name.empty() && names_equal(c->m_name, name)) return c;
  return nullptr;
}

// ---- sprites ------------------------------------------------------------------------------------------

character* sprite_def::create_instance(player* p, character* parent, int id) {
  auto* s = p->alloc<sprite_instance>(this, parent, id);
  return s;
}

sprite_instance::sprite_instance(player* p, timeline_def* def, character* parent, int id)
    : character(p, parent, id), m_def_tl(def) {
  m_def = def;
}

// A timeline is either the movie itself or a sprite definition that knows its movie; character ids
// are looked up in that movie in both cases.
movie_def_impl* sprite_instance::get_movie_def() const {
  if (auto* m = dynamic_cast<movie_def_impl*>(m_def_tl)) return m;
  if (auto* s = dynamic_cast<sprite_def*>(m_def_tl)) return s->m_movie;
  return nullptr;
}

// Kept apart from the constructor because the first frame's tags place children and run actions,
// which need this clip's name, events and place in the list to be set. The load event comes last,
// when the children exist.
void sprite_instance::construct() {
  m_def_tl->ensure_frame_loaded(0);
  execute_frame_tags(0, false);
  run_clip_event(0x1);
}

// state_only is for frames passed over by goto_frame: tags run through execute_state instead of
// execute, and the sound stream is not advanced.
void sprite_instance::execute_frame_tags(int frame, bool state_only) {
  const auto* tags = m_def_tl->get_frame(frame);
  if (tags) {
    for (size_t i = 0; i < tags->size(); i++) {
      execute_tag* t = (*tags)[i].get();
      if (state_only) t->execute_state(this);
      else t->execute(this);
    }
  }
  if (!state_only && m_def_tl->m_stream_sound.m_handle >= 0)
    if (sound_handler* sh = get_sound_handler()) sh->advance_stream(m_def_tl->m_stream_sound.m_handle, frame);
}

// Either changes the character at a depth or puts a new one there. A tag without a character, or a
// move naming the same character, updates the instance in place, so its timeline and script
// members live on; any other tag creates a new instance.
void sprite_instance::place_character(place_object_tag* tag) {
  character* existing = m_display_list.at_depth(tag->m_depth);
  if (!tag->m_has_char || (tag->m_move && existing && existing->m_id == tag->m_character_id)) {
    if (!existing) return;
    // Only what the tag carries is written; the rest keeps its present value, including changes
    // made by scripts.
    if (tag->m_has_matrix) existing->m_matrix = tag->m_matrix;
    if (tag->m_has_cxform) existing->m_cxform = tag->m_cxform;
    if (tag->m_has_ratio) existing->m_ratio = tag->m_ratio;
    if (tag->m_has_name) existing->m_name = tag->m_name;
    if (tag->m_has_clip_depth) existing->m_clip_depth = tag->m_clip_depth;
    return;
  }
  movie_def_impl* md = get_movie_def();
  character_def* def = md ? md->get_character_def(tag->m_character_id) : nullptr;
  if (!def) {
    log_error("error: place of unknown character %d\n", tag->m_character_id);
    return;
  }
  // construct places the children of the new clip at once, so a clip that contains itself would
  // recurse until the stack ran out. This limit ends the chain.
  if (m_nesting >= kMaxNesting) {
    log_error("error: clips nested deeper than %d; character %d is not placed\n", kMaxNesting, tag->m_character_id);
    return;
  }
  character* ch = def->create_instance(m_player, this, tag->m_character_id);
  ch->m_depth = tag->m_depth;
  if (tag->m_has_matrix) ch->m_matrix = tag->m_matrix;
  else if (existing) ch->m_matrix = existing->m_matrix;
  if (tag->m_has_cxform) ch->m_cxform = tag->m_cxform;
  ch->m_ratio = tag->m_ratio;
  ch->m_name = tag->m_name;
  // Unnamed characters need a name for target paths and lookups; at depth 7 it is "instance7".
  if (ch->m_name.empty()) ch->m_name = "instance" + std::to_string(tag->m_depth);
  ch->m_clip_depth = tag->m_clip_depth;
  ch->m_clip_events = tag->m_events;
  ch->m_event_code = tag->m_code;
  // The old character at this depth is replaced only now, after its matrix could be taken over.
  // construct must follow, so that the first frame runs with the clip already listed.
  m_display_list.place(ch);
  if (sprite_instance* s = ch->to_sprite()) s->construct();
}

void sprite_instance::remove_character(int depth) { m_display_list.remove(depth); }

// Rebuilds the stage as of target. Going from frame 4 to 10 runs 5 to 9 for state only and then 10
// in full; going from 10 to 4 clears the list, runs 0 to 3 for state, then 4 in full. Going to the
// current frame does nothing.
void sprite_instance::goto_frame(int target) {
  int count = get_frame_count();
  target = std::clamp(target, 0, count - 1);
  m_def_tl->ensure_frame_loaded(target);
  int loaded = m_def_tl->get_loading_frame();
  // When loading has not reached the target, the last loaded frame is used instead.
  if (target >= loaded) target = loaded > 0 ? loaded - 1 : 0;
  if (target == m_current_frame) return;
  int from;
  if (target < m_current_frame) {
    // Frames cannot be undone, so going back starts from an empty list. The mark stops a running
    // advance from stepping these children.
    for (character* c : m_display_list.items()) c->m_removed = true;
    m_display_list.clear();
    from = 0;
  } else {
    from = m_current_frame + 1;
  }
  for (int f = from; f < target; f++) execute_frame_tags(f, true);
  // Set before the frame's tags run, so anything they trigger already sees the new frame number.
  m_current_frame = target;
  execute_frame_tags(target, false);
}

bool sprite_instance::goto_labeled_frame(const std::string& label) {
  int frame;
  if (!m_def_tl->get_labeled_frame(label, &frame)) {
    log_error("error: no frame labelled '%s'\n", label.c_str());
    return false;
  }
  goto_frame(frame);
  return true;
}

void sprite_instance::set_play_state(bool playing) {
  // The stream is paused or resumed only on an actual change, so repeated calls with the same
  // value do not touch the sound.
  if (m_playing != playing && m_def_tl->m_stream_sound.m_handle >= 0)
    if (sound_handler* sh = get_sound_handler()) sh->pause(m_def_tl->m_stream_sound.m_handle, !playing);
  m_playing = playing;
}

// One step: move to the next frame, advance the children, then run the enter-frame event. False is
// returned only by a playing clip that does not repeat, is on its last frame and has advanced
// before; its children are then left alone.
bool sprite_instance::advance(float dt) {
  if (m_removed) return true;
  if (m_playing) {
    int next = m_current_frame + 1;
    if (next >= get_frame_count()) {
      if (!m_repeat) {
        if (m_has_advanced) return false;
      } else if (get_frame_count() > 1) {
        goto_frame(0);
      }
    } else {
      m_def_tl->ensure_frame_loaded(next);
      // If the next frame is not loaded yet, the clip stays where it is and tries again on the
      // next step.
      if (next < m_def_tl->get_loading_frame()) goto_frame(next);
    }
  }
  m_has_advanced = true;
  // Scripts may change the list while children advance.
  std::vector<character*> children = m_display_list.items();
  // The copy was taken after the frame change, so children placed by the new frame advance in this
  // same step, while those added during the loop wait for the next one.
  for (character* c : children)
    if (!c->m_removed) c->advance(dt);
  run_clip_event(0x2);
  return true;
}

// Unlike on_event, this only queues the clip actions and leaves running them to whoever next
// empties the root's queue. A script's onEnterFrame function is called right here.
void sprite_instance::run_clip_event(uint32_t flag) {
  for (const auto& e : m_clip_events)
    if ((e.flags & flag) && m_root) m_root->queue_action(this, m_event_code, e.start, e.end);
  if (flag == 0x2) {
    as_value fn;
    if (as_object::get_member("onEnterFrame", &fn) && fn.to_function()) call_member_function(this, "onEnterFrame", {});
  }
}

// A character with a clip depth is a mask: what stands above it up to that
// depth shows only where the mask has fill. The render handler keeps masks in
// layers: a mask is drawn into a new layer before what it clips, and drawn
// again to take its layer away after.
void sprite_instance::display() {
  if (!m_visible || m_removed) return;
  render_handler* r = get_render_handler();
  std::vector<character*> masks;  // open masks, innermost last
  // Used with at least one open mask; it takes away the innermost one.
  auto close_mask = [&] {
    if (r) {
      r->clear_mask();
      masks.back()->display();
      r->end_mask();
    }
    masks.pop_back();
  };
  // A mask at depth 2 with clip depth 5 covers 3 to 5 and is closed before 6 is drawn. Masks still
  // open after the last character are closed below the loop, so each layer is taken away again.
  for (character* c : m_display_list.items()) {
    while (!masks.empty() && c->m_depth > masks.back()->m_clip_depth) close_mask();
    if (c->m_clip_depth > 0) {
      // With no render handler masks are passed over and never opened, and the characters they
      // would clip are visited as usual.
      if (!r) continue;
      r->begin_mask();
      c->display();
      r->end_mask();
      masks.push_back(c);
      continue;
    }
    c->display();
  }
  while (!masks.empty()) close_mask();
}

// The box around all children in this clip's own coordinates; its own matrix is not applied. An
// empty clip gives a default rect.
rect sprite_instance::get_bound() {
  rect r;
  bool any = false;
  for (character* c : m_display_list.items()) {
    rect b = c->get_bound();
    // All four corners are needed because a child may be rotated: a box of 10 by 20 turned by 90
    // degrees spans x -20 to 0 and y 0 to 10, which two transformed corners with fixed roles would
    // get wrong.
    point corners[4] = {{b.m_x_min, b.m_y_min}, {b.m_x_max, b.m_y_min}, {b.m_x_min, b.m_y_max}, {b.m_x_max, b.m_y_max}};
    for (point p : corners) {
      point q = c->m_matrix.transform(p);
      if (!any) r = {q.m_x, q.m_x, q.m_y, q.m_y};
      r.m_x_min = std::min(r.m_x_min, q.m_x);
      r.m_x_max = std::max(r.m_x_max, q.m_x);
      r.m_y_min = std::min(r.m_y_min, q.m_y);
      r.m_y_max = std::max(r.m_y_max, q.m_y);
      any = true;
    }
  }
  return r;
}

// Tells whether the clip itself reacts to touches, through press, release or release-outside clip
// events or through a script function of one of these names. get_topmost_active uses it to decide
// between the clip and its children.
bool sprite_instance::has_active_handlers() {
  for (const auto& e : m_clip_events)
    if (e.flags & (0x400 | 0x800 | 0x1000)) return true;
  for (const char* n : {"onPress", "onRelease", "onReleaseOutside"}) {
    as_value v;
    if (get_own_member(n, &v) && v.to_function()) return true;
  }
  return false;
}

// The point is in the parent's coordinates and is passed on in this clip's own, so every level
// undoes exactly one matrix. Mask characters do not count as hits.
bool sprite_instance::point_test(float x, float y) {
  if (!m_visible) return false;
  matrix inv;
  inv.set_inverse(m_matrix);
  point p = inv.transform({x, y});
  for (character* c : m_display_list.items())
    if (c->m_clip_depth == 0 && c->point_test(p.m_x, p.m_y)) return true;
  return false;
}

character* sprite_instance::get_topmost_active(float x, float y) {
  if (!m_visible || m_removed) return nullptr;
  matrix inv;
  inv.set_inverse(m_matrix);
  point p = inv.transform({x, y});
  // A clip with handlers takes the touch for its whole area, so its children are not offered it.
  // point_test gets the original x and y because it applies the inverse itself.
  if (has_active_handlers()) return point_test(x, y) ? this : nullptr;
  auto& items = m_display_list.items();
  // Walks from the highest depth down, so the character drawn last is found first.
  for (auto it = items.rbegin(); it != items.rend(); ++it) {
    if ((*it)->m_clip_depth > 0) continue;
    if (character* hit = (*it)->get_topmost_active(p.m_x, p.m_y)) return hit;
  }
  return nullptr;
}

bool sprite_instance::get_member(const std::string& name, as_value* val) {
  // Frames count from 0 inside and from 1 for scripts.
  if (names_equal(name, "_currentframe")) { *val = as_value(m_current_frame + 1); return true; }
  if (names_equal(name, "_totalframes")) { *val = as_value(get_frame_count()); return true; }
  if (names_equal(name, "_framesloaded")) { *val = as_value(m_def_tl->get_loading_frame()); return true; }
  if (character::get_member(name, val)) return true;
  // Children come last, so a built-in property or a script member hides a child of the same name.
  if (character* c = m_display_list.by_name(name)) {
    *val = as_value(static_cast<as_object*>(c));
    return true;
  }
  return false;
}

void sprite_instance::mark_children(std::vector<as_object*>* stack) {
  character::mark_children(stack);
  // Listed children stay alive through this clip; one taken off the list lives on only if
  // something else still refers to it.
  for (character* c : m_display_list.items()) stack->push_back(c);
}

// ---- buttons ------------------------------------------------------------------------------------------

character* button_def::create_instance(player* p, character* parent, int id) {
  return p->alloc<button_instance>(this, parent, id);
}

// Creates the characters of all states at once, so a change of state only selects which ones are
// drawn. Each child is stored with a pointer to its record, so the definition's record list must
// not change while the button exists.
button_instance::button_instance(player* p, button_def* def, character* parent, int id)
    : character(p, parent, id), m_button(def) {
  m_def = def;
  // At the nesting limit the button stays empty, which stops buttons and clips that contain each
  // other.
  if (m_nesting >= kMaxNesting) return;
  for (const auto& r : def->m_records) {
    character_def* cd = def->m_movie->get_character_def(r.m_character_id);
    // Unknown characters are passed over, and so is a record naming the button itself, which would
    // recurse.
    if (!cd || cd == def) continue;
    character* ch = cd->create_instance(p, this, r.m_character_id);
    ch->m_matrix = r.m_matrix;
    ch->m_cxform = r.m_cxform;
    ch->m_depth = r.m_depth;
    m_children.emplace_back(&r, ch);
    if (sprite_instance* s = ch->to_sprite()) s->construct();
  }
}

void button_instance::display() {
  if (!m_visible) return;
  int state = m_state;
  // m_states is a set of bits, so one record can appear in several states with the same child.
  for (auto& c : m_children)
    if (c.first->m_states & state) c.second->display();
}

bool button_instance::point_test(float x, float y) {
  if (!m_visible) return false;
  matrix inv;
  inv.set_inverse(m_matrix);
  point p = inv.transform({x, y});
  for (auto& c : m_children)
    if ((c.first->m_states & HIT) && c.second->point_test(p.m_x, p.m_y)) return true;
  return false;
}

// The button answers for its whole hit area; the characters inside it are never returned as the
// target.
character* button_instance::get_topmost_active(float x, float y) { return point_test(x, y) ? this : nullptr; }

bool button_instance::advance(float dt) {
  // Children of states not on show advance as well, so their timelines keep moving while hidden.
  for (auto& c : m_children) c.second->advance(dt);
  return true;
}

// Press, release and release outside set the state and a condition bit; other names leave the
// state alone and only call the script function. Actions whose conditions include the bit are
// queued and run before that function is called.
void button_instance::on_event(const char* name) {
  uint16_t condition = 0;
  std::string n = name;
  if (n == "onPress") {
    m_state = DOWN;
    condition = 0x0004;
  } else if (n == "onRelease") {
    m_state = UP;
    condition = 0x0008;
  } else if (n == "onReleaseOutside") {
    m_state = UP;
    condition = 0x0040;
  }
  if (condition && m_root) {
    // Button actions run in the timeline that holds the button.
    character* target = m_parent ? m_parent : this;
    for (const auto& a : m_button->m_actions)
      if (a.m_conditions & condition) m_root->queue_action(target, m_button->m_code, a.m_start, a.m_end);
    m_root->run_queued_actions();
  }
  call_member_function(this, name, {});
}

void button_instance::mark_children(std::vector<as_object*>* stack) {
  character::mark_children(stack);
  // Children of every state are marked, not just the visible ones, because any of them may be
  // drawn after the next event.
  for (auto& c : m_children) stack->push_back(c.second);
}

}  // namespace gameswf
