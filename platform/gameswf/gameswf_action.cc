// The ActionScript 1/2 interpreter: action records of frames, clip events,
// buttons and functions, variables by dot and slash paths, objects, arrays,
// functions and the built-in objects scripts rely on. Every run has a budget
// of actions and a bound on nested calls, so a script that loops for ever or
// recurses without end is stopped with a logged error.
#include <strings.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <random>

#include "gameswf/gameswf_impl.h"

namespace gameswf {

// Runs the action bytecode of a movie. Code enters through execute_actions for frames and events,
// or through call_function for a function value; both lead to do_actions, which decodes one action
// at a time and works on the stack, registers and scopes of an as_environment. A scripted function
// comes back into do_actions through as_s_function::call with an environment of its own. Nested
// runs on a thread share g_run, so a stop in an inner run ends the outer ones too.
// player::init_builtins has to come before scripts, because name lookup reads the global object
// and new functions need the object prototype.
const char* property_name(int index);

namespace {

using code_ptr = std::shared_ptr<const std::vector<uint8_t>>;

// Budget of the outermost run on this thread. run_scope refills it when depth is 0, and aborted
// stays set until then, so an inner run that is stopped makes its callers stop at their next
// action.
struct run_state {
  long actions_left = 0;
  int depth = 0;
  bool aborted = false;
};
thread_local run_state g_run;

// Locals of a running function, linked to the locals where the function was defined.
class as_activation : public as_object {
 public:
  // m_outer is the activation in which the function was defined, not that of its caller.
  // find_variable and set_variable follow it outwards, which gives closures their variables.
  as_activation(player* p, as_object* outer) : as_object(p), m_outer(outer) {}
  void mark_children(std::vector<as_object*>* stack) override {
    as_object::mark_children(stack);
    // The collector has to reach the outer locals from here, because a function may outlive the
    // call that defined it and still read that call's variables.
    if (m_outer) stack->push_back(m_outer);
  }
  as_object* m_outer;
};

// A function defined by a script. It holds no copy of its body: m_code shares the whole buffer it
// was defined in, and m_start and m_end bound the body inside it, so jumps in the body use the
// same positions as the defining code.
class as_s_function : public as_function {
 public:
  as_s_function(player* p, code_ptr code, size_t start, size_t end, character* target, as_object* outer)
      : as_function(p), m_code(std::move(code)), m_start(start), m_end(end), m_target(target), m_outer(outer) {
    // A function gets a fresh prototype object of its own, so that construct_object can link new
    // instances to it and methods added to one constructor do not show up on others.
    as_object* proto = p->alloc<as_object>();
    proto->set_proto(p->object_prototype());
    set_member("prototype", as_value(proto));
  }
  void call(fn_call& fn) override;
  void mark_children(std::vector<as_object*>* stack) override {
    as_object::mark_children(stack);
    if (m_target) stack->push_back(m_target);
    if (m_outer) stack->push_back(m_outer);
  }

  code_ptr m_code;
  size_t m_start, m_end;
  character* m_target;
  as_object* m_outer;
  // The constants in force at the definition, copied because later code may replace its
  // environment's pool before the function is called.
  std::vector<std::string> m_pool;
  // A register of 0, or one the function does not have, sends the argument to a named local
  // instead; see the parameter loop in call.
  std::vector<std::pair<int, std::string>> m_params;  // register (0: by name), name
  bool m_function2 = false;
  // Register count and flags are filled in for action 0x8E alone. Functions of action 0x9B ignore
  // them and run with four registers.
  int m_register_count = 0;
  uint16_t m_flags = 0;
};

// A script's Sound object. It knows the clip whose movie is searched for exported sounds and the
// handle that attachSound found there.
class as_sound : public as_object {
 public:
  as_sound(player* p, character* target) : as_object(p), m_target(target) {}
  void mark_children(std::vector<as_object*>* stack) override {
    as_object::mark_children(stack);
    if (m_target) stack->push_back(m_target);
  }
  character* m_target;
  // Negative until attachSound succeeds. start, setVolume, getVolume and getPosition test for that
  // before they use the handler, while stop takes it to mean all sounds.
  int m_handle = -1;
};

bool stop_requested() {
  if (g_run.aborted) return true;
  // Counts down before the test, so the full budget can be spent: with 3 actions allowed, three
  // calls leave 2, 1 and 0, and the fourth reaches -1 and stops. The error is logged once, since
  // aborted answers later calls at the top.
  if (--g_run.actions_left < 0) {
    log_error("error: script ran more than %ld actions; stopped\n", kMaxActionsPerRun);
    g_run.aborted = true;
    return true;
  }
  return false;
}

// Frame numbers and property indexes from script values: NaN and huge values
// become numbers no frame or property has.
int to_index(double d) {
  // NaN is the one value that differs from itself. The limits of one billion keep the cast to int
  // defined and leave room for the small sums made afterwards, such as minus 1 plus a 16-bit bias
  // in goto_frame_value.
  if (!(d == d)) return -1;
  if (d > 1e9) return 1000000000;
  if (d < -1e9) return -1000000000;
  return static_cast<int>(d);
}

// Wraps into 32 bits as script bit operations expect: the fraction is dropped, then the value is
// taken modulo 2^32. So 4294967295 becomes -1 and 2147483648 becomes -2147483648. A negative
// remainder is lifted by 2^32 first, since casting a negative double to unsigned is undefined.
int32_t to_int32(double d) {
  if (!std::isfinite(d)) return 0;
  double m = std::fmod(std::trunc(d), 4294967296.0);
  if (m < 0) m += 4294967296.0;
  return static_cast<int32_t>(static_cast<uint32_t>(m));
}

as_value do_actions(as_environment& env, const code_ptr& code, size_t start, size_t end, as_object* this_ptr,
                    std::vector<as_value>* regs);

// Runs a nested piece of code with the shared budget; a top-level run starts a new budget.
struct run_scope {
  bool top;
  bool ok = true;
  // Depth 0 means no script is running on this thread, so budget and abort flag start afresh. A
  // call from script to scripted function opens two scopes, one in call_function and one in
  // as_s_function::call, and so uses two levels of kMaxCallDepth; a native function uses one.
  run_scope() : top(g_run.depth == 0) {
    if (top) g_run = {kMaxActionsPerRun, 0, false};
    if (g_run.depth >= kMaxCallDepth) {
      if (!g_run.aborted) log_error("error: scripts call each other deeper than %d; stopped\n", kMaxCallDepth);
      g_run.aborted = true;
      ok = false;
      return;
    }
    g_run.depth++;
  }
  ~run_scope() {
    // A scope refused for depth did not count itself, so it must not count down either, or the
    // depth would drift and a nested run could pass for a top-level one.
    if (ok) g_run.depth--;
  }
};

void as_s_function::call(fn_call& fn) {
  run_scope scope;
  // Returning here leaves the result as the caller set it up, which is undefined in call_function.
  if (!scope.ok || g_run.aborted) return;
  as_environment env;
  env.p = m_player;
  // A function acts on the clip it was defined in, wherever it is called from; the caller's target
  // is used just when it has none.
  env.target = m_target ? m_target : (fn.env ? fn.env->target : nullptr);
  env.constant_pool = m_pool;
  auto* locals = m_player->alloc<as_activation>(m_outer);
  env.locals = locals;
  // Register 0 exists even when the function asks for none, which is why the count is at least 1.
  // Code without a register count gets the same four registers as frame code.
  std::vector<as_value> regs(m_function2 ? std::max(m_register_count, 1) : 4);
  as_array* arguments = m_player->alloc<as_array>();
  for (const as_value& a : fn.args) arguments->push(a);
  if (m_function2) {
    int r = 1;
    // Gives out registers from 1 upwards in the fixed order of the calls below, skipping those
    // whose flag is off. With flags 0x41, `this` goes to register 1 and the root movie to register
    // 2. Changing the order would make scripts read the wrong registers.
    auto preload = [&](bool on, const as_value& v) {
      if (on && r < static_cast<int>(regs.size())) regs[r++] = v;
    };
    preload(m_flags & 0x01, as_value(fn.this_ptr));
    if (!(m_flags & 0x02)) locals->set_member("this", as_value(fn.this_ptr));
    preload(m_flags & 0x04, as_value(static_cast<as_object*>(arguments)));
    if (!(m_flags & 0x08)) locals->set_member("arguments", as_value(static_cast<as_object*>(arguments)));
    // This slot has no value to give, but it still has to take its register when flagged, or the
    // root, parent and global values after it would land one register too low.
    preload(m_flags & 0x10, as_value());
    preload(m_flags & 0x40, as_value(static_cast<as_object*>(env.target ? env.target->get_root_movie() : nullptr)));
    preload(m_flags & 0x80, as_value(static_cast<as_object*>(env.target ? env.target->get_parent() : nullptr)));
    preload(m_flags & 0x100, as_value(m_player->get_global()));
  } else {
    locals->set_member("this", as_value(fn.this_ptr));
    locals->set_member("arguments", as_value(static_cast<as_object*>(arguments)));
  }
  // Parameters come after the preloaded values, so a parameter that names the same register wins.
  for (size_t i = 0; i < m_params.size(); i++) {
    as_value v = fn.arg(i);
    int reg = m_params[i].first;
    if (m_function2 && reg > 0 && reg < static_cast<int>(regs.size())) regs[reg] = v;
    else locals->set_member(m_params[i].second, v);
  }
  *fn.result = do_actions(env, m_code, m_start, m_end, fn.this_ptr, &regs);
}

// Runs the getter first when the value is a property, so the object is the one the property
// currently stands for; null for values that are not objects.
as_object* get_object_of(const as_value& v) { return v.resolved().to_object(); }

// Null when the locals are some other kind of object, as execute_actions lets its caller pass any
// as_object; the walk outwards ends there.
as_activation* as_locals(as_object* o) { return dynamic_cast<as_activation*>(o); }

// ---- string methods (strings are not objects here) -------------------------------------------------

bool string_method(const std::string& s, const std::string& name, const std::vector<as_value>& args, as_value* out) {
  auto arg_num = [&](size_t i, double def) { return i < args.size() ? args[i].to_number() : def; };
  // Turns a script number into a byte position between 0 and the length, so that substr below
  // cannot throw for a start past the end. For a five-byte string, -2 and NaN give 0, 3.7 gives 3
  // and 99 gives 5.
  auto clamp_index = [&](double d) {
    if (!std::isfinite(d) || d < 0) return size_t{0};
    return std::min(static_cast<size_t>(d), s.size());
  };
  if (name == "toUpperCase" || name == "toLowerCase") {
    std::string r = s;
    // The cast to unsigned char matters: toupper and tolower are undefined for negative values,
    // which bytes above 127 would be where char is signed.
    for (char& c : r) c = static_cast<char>(name == "toUpperCase" ? toupper(static_cast<unsigned char>(c))
                                                                   : tolower(static_cast<unsigned char>(c)));
    *out = as_value(r);
  } else if (name == "charAt") {
    size_t i = clamp_index(arg_num(0, 0));
    *out = as_value(i < s.size() ? s.substr(i, 1) : std::string());
  } else if (name == "charCodeAt") {
    // The result is the value of one byte, not of a decoded character; at or past the end it is
    // NaN.
    size_t i = clamp_index(arg_num(0, 0));
    *out = i < s.size() ? as_value(static_cast<double>(static_cast<unsigned char>(s[i]))) : as_value(std::nan(""));
  } else if (name == "indexOf") {
    std::string needle = args.empty() ? "undefined" : args[0].to_string();
    size_t p = s.find(needle, clamp_index(arg_num(1, 0)));
    *out = as_value(p == std::string::npos ? -1.0 : static_cast<double>(p));
  } else if (name == "substr") {
    double st = arg_num(0, 0);
    // A negative start counts from the end: for "hello" with -3 and 2, the start becomes 5 - 3 = 2
    // and the result is "ll". A start before the beginning is held at 0.
    if (st < 0) st = std::max(0.0, static_cast<double>(s.size()) + st);
    size_t a = clamp_index(st);
    double len = arg_num(1, static_cast<double>(s.size()));
    *out = as_value(s.substr(a, len > 0 ? clamp_index(len) : 0));
  } else if (name == "substring") {
    size_t a = clamp_index(arg_num(0, 0)), b = clamp_index(arg_num(1, static_cast<double>(s.size())));
    // The bounds may come in either order: "hello" with 4 and 1 is read as 1 to 4 and gives "ell".
    // Without the swap b - a would wrap round.
    if (a > b) std::swap(a, b);
    *out = as_value(s.substr(a, b - a));
  } else if (name == "toString" || name == "valueOf") {
    *out = as_value(s);
  } else {
    // False tells the caller that no such method exists, so it can log the error; out is left
    // untouched.
    return false;
  }
  return true;
}

// ---- the interpreter -------------------------------------------------------------------------------

as_value pop(std::vector<as_value>& st) {
  // An empty stack yields undefined instead of failing, so a script that pops too much keeps
  // running with undefined operands.
  if (st.empty()) return as_value();
  as_value v = st.back();
  st.pop_back();
  return v;
}

// Expects the argument count on top and the first argument directly below it, so popping already
// gives call order. The count is script data: it is limited by what the stack holds, so a claim of
// 1000000 with three values present yields three. NaN, zero and negative counts give no arguments.
std::vector<as_value> pop_args(std::vector<as_value>& st) {
  double n = pop(st).to_number();
  std::vector<as_value> args;
  if (!(n > 0)) return args;
  size_t count = std::min(static_cast<size_t>(std::min(n, 1e6)), st.size());
  for (size_t i = 0; i < count; i++) args.push_back(pop(st));
  return args;
}

sprite_instance* target_sprite(as_environment& env) { return env.target ? env.target->to_sprite() : nullptr; }

// Frames are counted from 1 in scripts and from 0 in goto_frame, hence the -1. A string may carry
// a clip path before its last colon: "/menu:intro" goes to label intro of /menu, "/menu:3" to
// frame index 2 of it. Text that does not convert to a number is taken as a label.
void goto_frame_value(as_environment& env, const as_value& frame, int bias) {
  sprite_instance* target = target_sprite(env);
  as_value f = frame.resolved();
  std::string label;
  if (f.is_string()) {
    std::string s = f.to_string();
    size_t colon = s.rfind(':');
    if (colon != std::string::npos) {
      character* c = env.find_target(s.substr(0, colon));
      target = c ? c->to_sprite() : nullptr;
      s = s.substr(colon + 1);
    }
    double n = as_value(s).to_number();
    if (std::isnan(n)) label = s;
    else f = as_value(n);
  }
  // Also reached when the path before the colon names no sprite; the request is then dropped
  // instead of moving the current clip.
  if (!target) return;
  if (!label.empty()) target->goto_labeled_frame(label);
  else target->goto_frame(to_index(f.to_number()) - 1 + bias);
}

// Makes a plain object linked to the constructor's prototype and runs the constructor on it. If
// the constructor returns an object, that one is used instead, which is how the native Array and
// Sound constructors hand back their own classes.
as_value construct_object(as_environment& env, as_function* ctor, const std::vector<as_value>& args) {
  player* p = env.p;
  as_object* obj = p->alloc<as_object>();
  as_value proto;
  if (ctor->get_member("prototype", &proto) && proto.to_object()) obj->set_proto(proto.to_object());
  else obj->set_proto(p->object_prototype());
  as_value result = call_function(as_value(static_cast<as_object*>(ctor)), obj, args, &env);
  if (result.to_object()) return result;
  return as_value(obj);
}

bool is_instance_of(as_object* obj, as_object* ctor) {
  as_value proto;
  if (!obj || !ctor || !ctor->get_member("prototype", &proto) || !proto.to_object()) return false;
  // Starts at the object's prototype, not at the object itself. The limit of 32 steps ends the
  // walk when scripts have linked prototypes in a circle.
  as_object* p = obj->get_proto();
  for (int i = 0; p && i < 32; i++, p = p->get_proto())
    if (p == proto.to_object()) return true;
  return false;
}

// Runs the bytes from start to end and returns the value given by a return action, or undefined.
// Both callers pass a new environment, so operands left by one run are not seen by another.
// this_ptr has no effect here: functions find `this` in a local or a register set up beforehand.
as_value do_actions(as_environment& env, const code_ptr& code_holder, size_t start, size_t end, as_object* this_ptr,
                    std::vector<as_value>* regs) {
  const std::vector<uint8_t>& code = *code_holder;
  if (end > code.size()) end = code.size();
  std::vector<as_value>& st = env.stack;
  size_t base_depth = st.size();
  // Where each open with block ends. The entries run parallel to env.with_stack, so the two are
  // pushed and popped together.
  std::vector<std::pair<size_t, as_object*>> with_blocks;
  std::vector<std::pair<size_t, size_t>> skips;  // catch blocks jumped over at the end of a try
  size_t pc = start;
  as_value result;
  // Looks up a register by a number from the bytecode; null when the run has no such register,
  // which callers must test.
  auto reg = [&](int n) -> as_value* {
    if (n < 0 || n >= static_cast<int>(regs->size())) return nullptr;
    return &(*regs)[n];
  };
  while (pc < end) {
    if (stop_requested()) break;
    // With blocks have no closing action; they end when pc reaches their end position. This comes
    // before the next action is decoded, so that action already looks names up without the object.
    while (!with_blocks.empty() && pc >= with_blocks.back().first) {
      with_blocks.pop_back();
      env.with_stack.pop_back();
    }
    // Reaching the end of a try body moves past its catch block. With a body ending at 60 and a
    // catch of 10 bytes, pc goes from 60 to 70, where the code after the catch goes on.
    for (auto& s : skips)
      if (pc == s.first) pc += s.second;
    if (pc >= end) break;
    // Checked between actions, so a single one may overshoot: a push record has at most 65535
    // bytes and null or undefined take one byte apiece, which allows up to 65535 more values
    // before the next check.
    if (st.size() > base_depth + 100000) {
      log_error("error: script stack grew past its limit; stopped\n");
      break;
    }
    uint8_t op = code[pc];
    size_t len = 0;
    size_t data = pc + 1;
    // Actions from 0x80 up carry a 16-bit little-endian length and that many bytes. The bytes 96
    // 05 00 at pc mean 5 bytes of data from pc + 3 and a next action at pc + 8. Lower codes are a
    // single byte.
    if (op >= 0x80) {
      if (pc + 3 > end) {
        log_error("error: action 0x%02X is cut short\n", op);
        break;
      }
      len = code[pc + 1] | (code[pc + 2] << 8);
      data = pc + 3;
      if (data + len > end) {
        log_error("error: action 0x%02X of %zu bytes runs past its code\n", op, len);
        break;
      }
    }
    size_t next = data + len;
    // Covers this action's own bytes, so operand reads below cannot run into the following action;
    // a short record gives zeros and a failed stream.
    stream in(code.data() + data, len);
    if (op == 0x00) break;
    switch (op) {
      case 0x04:
      case 0x05:
        if (sprite_instance* s = target_sprite(env)) {
          s->goto_frame(s->get_current_frame() + (op == 0x04 ? 1 : -1));
          s->set_play_state(false);
        }
        break;
      case 0x06:
      case 0x07:
        if (sprite_instance* s = target_sprite(env)) s->set_play_state(op == 0x06);
        break;
      case 0x08: break;
      case 0x09:
        if (sound_handler* sh = get_sound_handler()) sh->stop_all_sounds();
        break;
      case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x3F: {
        // The right operand was pushed last and so comes off first. The two declarators are
        // evaluated from left to right, which makes b the top: pushing 5 and 3 and then running
        // 0x0B gives 5 - 3 = 2. The binary actions below rely on the same order.
        double b = pop(st).to_number(), a = pop(st).to_number();
        double r = op == 0x0A ? a + b : op == 0x0B ? a - b : op == 0x0C ? a * b : op == 0x0D ? a / b : std::fmod(a, b);
        st.emplace_back(r);
        break;
      }
      case 0x0E: { double b = pop(st).to_number(), a = pop(st).to_number(); st.emplace_back(a == b); break; }
      case 0x0F: { double b = pop(st).to_number(), a = pop(st).to_number(); st.emplace_back(a < b); break; }
      case 0x10: { bool b = pop(st).to_bool(), a = pop(st).to_bool(); st.emplace_back(a && b); break; }
      case 0x11: { bool b = pop(st).to_bool(), a = pop(st).to_bool(); st.emplace_back(a || b); break; }
      case 0x12: st.emplace_back(!pop(st).to_bool()); break;
      case 0x13: { std::string b = pop(st).to_string(), a = pop(st).to_string(); st.emplace_back(a == b); break; }
      case 0x14: case 0x31: st.emplace_back(static_cast<double>(pop(st).to_string().size())); break;
      case 0x15: case 0x35: {
        double count = pop(st).to_number(), index = pop(st).to_number();
        std::string s = pop(st).to_string();
        // The index counts from 1: "hello" with index 2 and count 3 starts at offset 1 and gives
        // "ell". An index below 1 starts at the beginning, and a negative or non-finite count
        // takes the rest.
        size_t i = index >= 1 && std::isfinite(index) ? std::min(static_cast<size_t>(index) - 1, s.size()) : 0;
        size_t n = count >= 0 && std::isfinite(count) ? static_cast<size_t>(std::min(count, 1e9)) : s.size();
        st.emplace_back(s.substr(i, n));
        break;
      }
      case 0x17: pop(st); break;
      case 0x18: { double d = pop(st).to_number(); st.emplace_back(std::isfinite(d) ? std::trunc(d) : 0.0); break; }
      case 0x1C: { std::string name = pop(st).to_string(); st.push_back(env.find_variable(name)); break; }
      case 0x1D: { as_value v = pop(st); std::string name = pop(st).to_string(); env.set_variable(name, v); break; }
      case 0x20: {
        std::string t = pop(st).to_string();
        character* c = t.empty() ? nullptr : env.find_target(t);
        if (!t.empty() && !c) log_error("error: no target '%s'\n", t.c_str());
        else if (c) env.target = c;
        break;
      }
      case 0x21: { std::string b = pop(st).to_string(), a = pop(st).to_string(); st.emplace_back(a + b); break; }
      case 0x22: {
        int index = to_index(pop(st).to_number());
        std::string t = pop(st).to_string();
        character* c = t.empty() ? env.target : env.find_target(t);
        const char* name = property_name(index);
        as_value v;
        if (c && name) c->get_member(name, &v);
        st.push_back(v);
        break;
      }
      case 0x23: {
        as_value v = pop(st);
        int index = to_index(pop(st).to_number());
        std::string t = pop(st).to_string();
        character* c = t.empty() ? env.target : env.find_target(t);
        if (const char* name = property_name(index))
          if (c) c->set_member(name, v);
        break;
      }
      case 0x24: pop(st); pop(st); pop(st); log_msg("duplicateMovieClip is not supported\n"); break;
      case 0x25: {
        character* c = env.find_target(pop(st).to_string());
        // A clip is removed through its parent by depth. The root movie has no parent, so this
        // leaves it in place.
        if (c && c->get_parent() && c->get_parent()->to_sprite()) c->get_parent()->to_sprite()->remove_character(c->m_depth);
        break;
      }
      case 0x26: call_trace(pop(st).to_string()); break;
      case 0x27: {
        // No drag begins, but the operands must leave the stack: two values, a flag, and four
        // limits more when the flag is true. Leaving them would shift the operands of the actions
        // that follow.
        pop(st);
        pop(st);
        if (pop(st).to_bool()) for (int i = 0; i < 4; i++) pop(st);
        break;
      }
      case 0x28: break;
      case 0x29: { std::string b = pop(st).to_string(), a = pop(st).to_string(); st.emplace_back(a < b); break; }
      case 0x2A: {
        log_error("error: script threw %s\n", pop(st).to_string().c_str());
        pc = end;
        continue;
      }
      case 0x2B: { as_value obj = pop(st); pop(st); st.push_back(obj); break; }
      case 0x2C: { pop(st); pop_args(st); break; }
      case 0x30: {
        double max = pop(st).to_number();
        // A fixed seed per thread gives the same sequence in each session. The result lies from 0
        // to max - 1, so 6 gives 0 to 5; a max below 1 or NaN gives 0.
        static thread_local std::minstd_rand rng(12345);
        st.emplace_back(max >= 1 && max < 4294967296.0 ? static_cast<double>(rng() % static_cast<uint64_t>(max)) : 0.0);
        break;
      }
      case 0x32: case 0x36: {
        std::string s = pop(st).to_string();
        st.emplace_back(s.empty() ? 0.0 : static_cast<double>(static_cast<unsigned char>(s[0])));
        break;
      }
      case 0x33: case 0x37: {
        // Keeps the low eight bits, so 321 gives 65, the letter A. The string has one byte even
        // for code 0.
        int c = to_int32(pop(st).to_number()) & 0xFF;
        st.emplace_back(std::string(1, static_cast<char>(c)));
        break;
      }
      case 0x34: {
        // Time counts from the first use of this action in the process, not from the start of the
        // movie; the steady clock keeps it from jumping when the system time is changed.
        static const auto t0 = std::chrono::steady_clock::now();
        st.emplace_back(static_cast<double>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count()));
        break;
      }
      case 0x3A: {
        std::string name = pop(st).to_string();
        as_object* obj = get_object_of(pop(st));
        st.emplace_back(obj ? obj->delete_member(name) : false);
        break;
      }
      case 0x3B: {
        std::string name = pop(st).to_string();
        bool done = (env.locals && env.locals->delete_member(name)) || (env.target && env.target->delete_member(name));
        st.emplace_back(done);
        break;
      }
      case 0x3C: {
        as_value v = pop(st);
        std::string name = pop(st).to_string();
        // Code run without locals, such as that of a frame, declares its variables on the clip
        // itself, where they last beyond the run.
        as_object* scope = env.locals ? env.locals : env.target;
        if (scope) scope->set_member(name, v);
        break;
      }
      case 0x41: {
        std::string name = pop(st).to_string();
        as_object* scope = env.locals ? env.locals : env.target;
        as_value old;
        // A declaration without a value must not wipe a variable that is already there, so
        // undefined is stored just when the scope has no own member of that name.
        if (scope && !scope->get_own_member(name, &old)) scope->set_member(name, as_value());
        break;
      }
      case 0x3D: {
        std::string name = pop(st).to_string();
        std::vector<as_value> args = pop_args(st);
        as_value fn = env.find_variable(name);
        // The run goes on after the error: call_function returns undefined for a value that is not
        // a function, and pushing it keeps the stack as the script expects.
        if (!fn.to_function()) log_error("error: '%s' is not a function\n", name.c_str());
        st.push_back(call_function(fn, env.target, args, &env));
        break;
      }
      // Moving pc to end and using continue skips the `pc = next` at the foot of the loop; the
      // open with blocks are then removed after the loop.
      case 0x3E: result = pop(st); pc = end; continue;
      case 0x40: case 0x53: {
        std::string name = pop(st).to_string();
        as_value obj_val = op == 0x53 ? pop(st) : as_value();
        std::vector<as_value> args = pop_args(st);
        as_value ctor;
        if (op == 0x40) ctor = env.find_variable(name);
        else if (name.empty()) ctor = obj_val;
        else if (as_object* o = get_object_of(obj_val)) o->get_member(name, &ctor);
        as_function* f = ctor.to_function();
        if (!f) {
          log_error("error: '%s' is no constructor\n", name.c_str());
          st.emplace_back();
          break;
        }
        st.push_back(construct_object(env, f, args));
        break;
      }
      case 0x42: {
        std::vector<as_value> args = pop_args(st);
        as_array* a = env.p->alloc<as_array>();
        for (const as_value& v : args) a->push(v);
        st.emplace_back(static_cast<as_object*>(a));
        break;
      }
      case 0x43: {
        double n = pop(st).to_number();
        as_object* obj = env.p->alloc<as_object>();
        obj->set_proto(env.p->object_prototype());
        size_t count = n > 0 ? static_cast<size_t>(std::min(n, 1e6)) : 0;
        // Pairs come off as value, then name. The count is script data, so the loop also ends when
        // the stack is empty.
        for (size_t i = 0; i < count && !st.empty(); i++) {
          as_value v = pop(st);
          obj->set_member(pop(st).to_string(), v);
        }
        st.emplace_back(obj);
        break;
      }
      case 0x44: st.emplace_back(pop(st).type_of()); break;
      case 0x45: {
        as_object* o = get_object_of(pop(st));
        character* c = o ? o->cast_to_character() : nullptr;
        st.push_back(c ? as_value(c->get_target_path()) : as_value());
        break;
      }
      case 0x46: case 0x55: {
        as_value v = pop(st);
        as_object* obj = op == 0x46 ? get_object_of(env.find_variable(v.to_string())) : get_object_of(v);
        // The null goes below the names as an end mark: the script pops names until it meets null.
        // It is pushed even when there is no object, so such a loop ends at once. Names are popped
        // in the reverse of the order enumerate gave.
        st.push_back(as_value::null());
        if (obj) {
          std::vector<std::pair<std::string, as_value>> members;
          obj->enumerate(&members);
          for (auto& m : members) st.emplace_back(m.first);
        }
        break;
      }
      case 0x47: {
        // Properties are resolved first, so a getter runs once and its result decides between
        // joining and adding: "1" and 2 give "12", while 1 and 2 give 3.
        as_value b = pop(st).resolved(), a = pop(st).resolved();
        if (a.is_string() || b.is_string()) st.emplace_back(a.to_string() + b.to_string());
        else st.emplace_back(a.to_number() + b.to_number());
        break;
      }
      case 0x48: case 0x67: {
        as_value b = pop(st).resolved(), a = pop(st).resolved();
        // Greater-than is answered as less-than with the operands exchanged: 5 > 3 becomes 3 < 5.
        // A comparison with NaN yields undefined instead of false, and two strings compare by
        // bytes.
        if (op == 0x67) std::swap(a, b);
        if (a.is_string() && b.is_string()) st.emplace_back(a.to_string() < b.to_string());
        else {
          double x = a.to_number(), y = b.to_number();
          st.push_back(std::isnan(x) || std::isnan(y) ? as_value() : as_value(x < y));
        }
        break;
      }
      case 0x49: { as_value b = pop(st), a = pop(st); st.emplace_back(a.equals(b)); break; }
      case 0x4A: st.emplace_back(pop(st).to_number()); break;
      case 0x4B: st.emplace_back(pop(st).to_string()); break;
      // The conditional makes a copy before push_back runs, so growing the stack cannot invalidate
      // the value being pushed.
      case 0x4C: st.push_back(st.empty() ? as_value() : st.back()); break;
      case 0x4D: {
        as_value a = pop(st), b = pop(st);
        st.push_back(a);
        st.push_back(b);
        break;
      }
      case 0x4E: {
        std::string name = pop(st).to_string();
        as_value obj_val = pop(st).resolved();
        as_value v;
        // Strings are plain values without members here, so their length, in bytes, is answered
        // directly.
        if (obj_val.is_string() && names_equal(name, "length")) v = as_value(static_cast<double>(obj_val.to_string().size()));
        else if (as_object* o = obj_val.to_object()) o->get_member(name, &v);
        st.push_back(v);
        break;
      }
      case 0x4F: {
        as_value v = pop(st);
        std::string name = pop(st).to_string();
        if (as_object* o = get_object_of(pop(st))) o->set_member(name, v);
        break;
      }
      case 0x50: st.emplace_back(pop(st).to_number() + 1); break;
      case 0x51: st.emplace_back(pop(st).to_number() - 1); break;
      case 0x52: {
        as_value name_val = pop(st);
        as_value obj_val = pop(st).resolved();
        std::vector<as_value> args = pop_args(st);
        // An undefined or empty name calls the value itself. Undefined is tested first because its
        // text would otherwise be taken for a method name.
        std::string name = name_val.is_undefined() ? "" : name_val.to_string();
        as_value out;
        if (obj_val.is_string() && !name.empty()) {
          if (!string_method(obj_val.to_string(), name, args, &out))
            log_error("error: strings have no method '%s'\n", name.c_str());
          st.push_back(out);
          break;
        }
        as_object* obj = obj_val.to_object();
        as_value fn;
        if (name.empty()) fn = obj_val;
        else if (obj) obj->get_member(name, &fn);
        if (!fn.to_function()) {
          log_error("error: method '%s' is not a function\n", name.c_str());
          st.emplace_back();
          break;
        }
        st.push_back(call_function(fn, obj, args, &env));
        break;
      }
      case 0x54: {
        as_object* ctor = get_object_of(pop(st));
        as_object* obj = get_object_of(pop(st));
        st.emplace_back(is_instance_of(obj, ctor));
        break;
      }
      case 0x60: case 0x61: case 0x62: case 0x63: case 0x64: case 0x65: {
        // Operands wrap to 32 bits and the shift count is cut to 0..31, since a longer shift is
        // undefined in C++; a shift by 33 acts as one by 1. The left shift works unsigned for the
        // same reason.
        int32_t b = to_int32(pop(st).to_number()), a = to_int32(pop(st).to_number());
        double r = 0;
        switch (op) {
          case 0x60: r = a & b; break;
          case 0x61: r = a | b; break;
          case 0x62: r = a ^ b; break;
          case 0x63: r = static_cast<int32_t>(static_cast<uint32_t>(a) << (b & 31)); break;
          case 0x64: r = a >> (b & 31); break;
          // Shifts in zeros instead of the sign: -1 shifted by 28 gives 15, where action 0x64
          // gives -1.
          default: r = static_cast<uint32_t>(a) >> (b & 31); break;
        }
        st.emplace_back(r);
        break;
      }
      case 0x66: { as_value b = pop(st), a = pop(st); st.emplace_back(a.strictly_equals(b)); break; }
      case 0x68: { std::string b = pop(st).to_string(), a = pop(st).to_string(); st.emplace_back(a > b); break; }
      case 0x69: {
        as_object* super = get_object_of(pop(st));
        as_object* sub = get_object_of(pop(st));
        as_value super_proto;
        if (sub && super && super->get_member("prototype", &super_proto)) {
          // The subclass gets a new prototype whose own prototype is that of the superclass.
          // Instances then find inherited methods through the chain and pass is_instance_of for
          // both, while methods added to the subclass do not reach the superclass.
          as_object* proto = env.p->alloc<as_object>();
          proto->set_proto(super_proto.to_object());
          proto->set_member("__constructor__", as_value(super));
          sub->set_member("prototype", as_value(proto));
        }
        break;
      }
      // ---- actions with data ----
      case 0x81: {
        // This operand already counts from 0, so nothing is subtracted, unlike the frame values
        // that scripts compute.
        int frame = in.read_u16();
        if (sprite_instance* s = target_sprite(env)) s->goto_frame(frame);
        break;
      }
      case 0x83: {
        std::string url = in.read_string(), target = in.read_string();
        // The ten characters of the prefix are matched without regard to case and cut off:
        // "FSCommand:quit" sends "quit", with the target string as its argument. Action 0x9A does
        // the same with operands from the stack.
        if (strncasecmp(url.c_str(), "FSCommand:", 10) == 0) fire_fscommand(env.target, url.substr(10), target);
        else log_msg("getURL '%s' is not opened by the player\n", url.c_str());
        break;
      }
      case 0x87: {
        // Copies the top of the stack without popping it, so an assignment can still be used as a
        // value. A register that does not exist is ignored.
        if (as_value* r = reg(in.read_u8())) *r = st.empty() ? as_value() : st.back();
        break;
      }
      case 0x88: {
        int n = in.read_u16();
        env.constant_pool.clear();
        // The new pool replaces the old one. The count comes from the file, so the loop also stops
        // at the first failed read instead of filling the pool with empty strings.
        for (int i = 0; i < n && !in.failed(); i++) env.constant_pool.push_back(in.read_string());
        break;
      }
      // The frame number and skip count are read and dropped: the actions that follow run whatever
      // frame was asked for.
      case 0x8A: in.read_u16(); in.read_u8(); break;
      case 0x8D: in.read_u8(); pop(st); break;
      case 0x8B: {
        std::string t = in.read_string();
        // An empty name goes back to the target the run began with if one was recorded; otherwise
        // the current one stays.
        if (t.empty()) env.target = env.original_target ? env.original_target : env.target;
        else if (character* c = env.find_target(t)) env.target = c;
        else log_error("error: no target '%s'\n", t.c_str());
        break;
      }
      case 0x8C: {
        std::string label = in.read_string();
        if (sprite_instance* s = target_sprite(env)) s->goto_labeled_frame(label);
        break;
      }
      case 0x8E: case 0x9B: {
        std::string name = in.read_string();
        int nparams = in.read_u16();
        // Created before its operands are read, with an empty range that is set once the body size
        // has been checked. Taking env.locals as the outer scope is what makes it a closure over
        // the running function.
        auto* fn = env.p->alloc<as_s_function>(code_holder, 0, 0, env.target, env.locals);
        fn->m_pool = env.constant_pool;
        if (op == 0x8E) {
          fn->m_function2 = true;
          fn->m_register_count = in.read_u8();
          fn->m_flags = in.read_u16();
          // Keeps the low byte and bit 8, the bits that as_s_function::call tests: 0x0341 becomes
          // 0x0141.
          fn->m_flags = static_cast<uint16_t>(((fn->m_flags & 0xFF) ) | ((fn->m_flags >> 8) & 1 ? 0x100 : 0));
          for (int i = 0; i < nparams && !in.failed(); i++) {
            int r = in.read_u8();
            fn->m_params.emplace_back(r, in.read_string());
          }
        } else {
          for (int i = 0; i < nparams && !in.failed(); i++) fn->m_params.emplace_back(0, in.read_string());
        }
        size_t body = in.read_u16();
        // The body has to lie inside the code now running; a function whose size says otherwise
        // ends the run before it is stored or pushed.
        if (in.failed() || next + body > end) {
          log_error("error: function '%s' runs past its code\n", name.c_str());
          pc = end;
          continue;
        }
        fn->m_start = next;
        fn->m_end = next + body;
        // Steps over the body, which follows the record directly, so that it runs when called and
        // not at its definition.
        next += body;
        // A function without a name is left on the stack for the script to use; a named one goes
        // into the current scope and nothing is pushed.
        if (name.empty()) st.emplace_back(static_cast<as_object*>(fn));
        else if (as_object* scope = env.locals ? env.locals : env.target) scope->set_member(name, as_value(static_cast<as_object*>(fn)));
        break;
      }
      case 0x8F: {
        uint8_t flags = in.read_u8();
        size_t try_size = in.read_u16(), catch_size = in.read_u16();
        in.read_u16();
        (void)flags;
        if (skips.size() < 64) skips.emplace_back(next + try_size, catch_size);
        break;
      }
      case 0x94: {
        size_t size = in.read_u16();
        as_object* obj = get_object_of(pop(st));
        // Without an object, or with 16 blocks already open, the body still runs as ordinary code,
        // just without the extra scope.
        if (obj && env.with_stack.size() < 16) {
          with_blocks.emplace_back(next + size, obj);
          env.with_stack.push_back(obj);
        }
        break;
      }
      case 0x96: {
        // One record may hold several values, each led by a type byte, pushed in order until the
        // data is used up.
        while (in.remaining() > 0 && !in.failed()) {
          int type = in.read_u8();
          switch (type) {
            case 0: st.emplace_back(in.read_string()); break;
            case 1: st.emplace_back(static_cast<double>(in.read_float())); break;
            case 2: st.push_back(as_value::null()); break;
            case 3: st.emplace_back(); break;
            case 4: {
              as_value* r = reg(in.read_u8());
              // A missing register still pushes a value, so that later actions find their operands
              // in the right places; the same goes for a missing constant below.
              st.push_back(r ? *r : as_value());
              break;
            }
            case 5: st.emplace_back(in.read_u8() != 0); break;
            case 6: st.emplace_back(in.read_double()); break;
            case 7: st.emplace_back(static_cast<double>(static_cast<int32_t>(in.read_u32()))); break;
            case 8: case 9: {
              size_t i = type == 8 ? in.read_u8() : in.read_u16();
              if (i < env.constant_pool.size()) st.emplace_back(env.constant_pool[i]);
              else {
                log_error("error: constant %zu is not in the pool of %zu\n", i, env.constant_pool.size());
                st.emplace_back();
              }
              break;
            }
            default:
              log_error("error: push of unknown type %d\n", type);
              // The size of an unknown type is not known, so nothing after it can be decoded; the
              // rest of the record is consumed, which ends the loop.
              in.read_span(in.remaining());
          }
        }
        break;
      }
      case 0x99: case 0x9D: {
        int offset = in.read_s16();
        // Action 0x99 jumps unconditionally and, by short circuit, pops nothing; 0x9D pops its
        // condition.
        bool jump = op == 0x99 || pop(st).to_bool();
        if (jump) {
          // Offsets are signed and count from the action after this one: with next at 120, -20
          // leads to 100. A target equal to end is allowed and finishes the run. The lower limit
          // is this run's start, so a function cannot jump out of its body.
          long target = static_cast<long>(next) + offset;
          if (target < static_cast<long>(start) || target > static_cast<long>(end)) {
            log_error("error: jump outside its code\n");
            pc = end;
            continue;
          }
          next = static_cast<size_t>(target);
        }
        break;
      }
      case 0x9A: {
        in.read_u8();
        std::string target = pop(st).to_string(), url = pop(st).to_string();
        if (strncasecmp(url.c_str(), "FSCommand:", 10) == 0) fire_fscommand(env.target, url.substr(10), target);
        else log_msg("getURL '%s' is not opened by the player\n", url.c_str());
        break;
      }
      case 0x9E: {
        as_value frame = pop(st);
        sprite_instance* s = target_sprite(env);
        if (!s) break;
        int f = -1;
        // Text that is not a number is a label and gives a frame index directly; a number counts
        // from 1 and is lowered by one.
        if (frame.resolved().is_string() && std::isnan(frame.to_number())) s->get_timeline()->get_labeled_frame(frame.to_string(), &f);
        else f = to_index(frame.to_number()) - 1;
        if (const auto* tags = s->get_timeline()->get_frame(f))
          for (const auto& t : *tags)
            if (auto* a = dynamic_cast<do_action_tag*>(t.get())) execute_actions(env.p, s, a->m_code, a->m_start, a->m_end);
        break;
      }
      case 0x9F: {
        uint8_t flags = in.read_u8();
        // The bias is present in the record just when bit 1 is set, so it is read conditionally.
        // Bit 0 chooses between playing and stopping.
        int bias = (flags & 2) ? in.read_u16() : 0;
        goto_frame_value(env, pop(st), bias);
        if (sprite_instance* s = target_sprite(env)) s->set_play_state(flags & 1);
        break;
      }
      default:
        log_error("error: unknown action 0x%02X\n", op);
    }
    // The one place where pc moves on normally. Jumps and function bodies change next beforehand,
    // and unknown actions are stepped over by their length.
    pc = next;
  }
  // Blocks can still be open after a return, a stop or an error; env.with_stack has to lose the
  // objects that this run pushed.
  while (!with_blocks.empty()) {
    with_blocks.pop_back();
    env.with_stack.pop_back();
  }
  if (st.size() > base_depth) st.resize(base_depth);
  (void)this_ptr;
  return result;
}

}  // namespace

// ---- variables and paths ---------------------------------------------------------------------------

character* as_environment::find_target(const std::string& path) {
  // An empty path is the current target. A leading slash starts at the root movie, so
  // "/menu/button" looks up menu in the root and button in menu. Otherwise the first part goes
  // through find_variable, so that locals and with objects can name a clip, and later parts are
  // plain members. A part that is no character gives null, and 64 steps are the limit.
  if (path.empty()) return target;
  character* cur = target;
  size_t i = 0;
  if (path[0] == '/') {
    cur = target ? target->get_root_movie() : nullptr;
    i = 1;
  }
  int hops = 0;
  while (cur && i < path.size() && hops++ < 64) {
    size_t j = path.find_first_of("/.", i);
    if (j == std::string::npos) j = path.size();
    std::string part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty()) continue;
    if (part == "..") {
      cur = cur->get_parent();
      continue;
    }
    as_value v;
    if (hops == 1 && path[0] != '/') {
      v = find_variable(part);
    } else if (!cur->get_member(part, &v)) {
      return nullptr;
    }
    as_object* o = v.resolved().to_object();
    cur = o ? o->cast_to_character() : nullptr;
  }
  return cur;
}

// Finds the object that holds the last name of a dotted path: for "a.b.c" the callers pass "a.b".
// Unlike find_target it may pass through and return objects that are not clips; a path with a
// slash is handed to find_target.
static as_object* find_object(as_environment& env, const std::string& path) {
  if (path.find('/') != std::string::npos) return env.find_target(path);
  size_t i = 0;
  as_object* cur = nullptr;
  int hops = 0;
  while (i <= path.size() && hops++ < 64) {
    size_t j = path.find('.', i);
    if (j == std::string::npos) j = path.size();
    std::string part = path.substr(i, j - i);
    i = j + 1;
    as_value v;
    if (!cur) v = env.find_variable(part);
    else cur->get_member(part, &v);
    cur = v.resolved().to_object();
    if (!cur) return nullptr;
    if (j == path.size()) break;
  }
  return cur;
}

as_value as_environment::find_variable(const std::string& path) {
  // A colon is tried first: "/menu:score" reads score from the clip /menu. Next come dotted paths
  // without a slash, and what remains names a clip; when that clip is not found the result is
  // null, not undefined.
  if (path.find_first_of(":/.") != std::string::npos) {
    size_t colon = path.rfind(':');
    size_t dot = path.rfind('.');
    if (colon != std::string::npos) {
      character* t = find_target(path.substr(0, colon));
      as_value v;
      if (t) t->get_member(path.substr(colon + 1), &v);
      return v;
    }
    if (dot != std::string::npos && path.find('/') == std::string::npos) {
      as_object* o = find_object(*this, path.substr(0, dot));
      as_value v;
      if (o) o->get_member(path.substr(dot + 1), &v);
      return v;
    }
    return as_value(static_cast<as_object*>(find_target(path)));
  }
  as_value v;
  // Plain names are sought from the nearest scope outwards: with objects, innermost first, then
  // the locals and their outer activations, the target clip and the global object. Changing this
  // order changes which variable a script sees.
  for (auto it = with_stack.rbegin(); it != with_stack.rend(); ++it)
    if ((*it)->get_member(path, &v)) return v;
  int hops = 0;
  for (as_object* l = locals; l && hops < 64; hops++) {
    if (l->get_own_member(path, &v)) return v.resolved();
    as_activation* a = as_locals(l);
    l = a ? a->m_outer : nullptr;
  }
  // Comes after the locals on purpose: a function stores its own `this` there, and the target clip
  // stands in where no such local exists.
  if (names_equal(path, "this")) return as_value(static_cast<as_object*>(target));
  if (names_equal(path, "_global")) return as_value(p->get_global());
  if (target && target->get_member(path, &v)) return v;
  if (p->get_global()->get_member(path, &v)) return v;
  return as_value();
}

void as_environment::set_variable(const std::string& path, const as_value& val) {
  size_t colon = path.rfind(':');
  size_t dot = path.rfind('.');
  if (colon != std::string::npos) {
    if (character* t = find_target(path.substr(0, colon))) t->set_member(path.substr(colon + 1), val);
    return;
  }
  if (dot != std::string::npos) {
    if (as_object* o = find_object(*this, path.substr(0, dot))) o->set_member(path.substr(dot + 1), val);
    return;
  }
  int hops = 0;
  // Writes to the nearest activation that already has the name. An undeclared name assigned in a
  // function therefore lands on the target clip, not in the function's locals.
  for (as_object* l = locals; l && hops < 64; hops++) {
    as_value old;
    if (l->get_own_member(path, &old)) {
      l->set_member(path, val);
      return;
    }
    as_activation* a = as_locals(l);
    l = a ? a->m_outer : nullptr;
  }
  if (target) target->set_member(path, val);
}

// ---- entry points --------------------------------------------------------------------------------------

as_value execute_actions(player* p, character* target, std::shared_ptr<const std::vector<uint8_t>> code,
                         size_t start, size_t end, as_object* this_ptr, as_object* locals,
                         std::vector<std::string>* pool) {
  // The scope comes before everything else, so that actions started from inside a script share its
  // budget. The code pointer is taken by value and keeps the bytes alive even if the script
  // removes the clip they belong to.
  run_scope scope;
  if (!scope.ok || g_run.aborted || !code) return as_value();
  as_environment env;
  env.p = p;
  env.target = target;
  env.original_target = target;
  env.locals = locals;
  if (pool) env.constant_pool = *pool;
  std::vector<as_value> regs(4);
  return do_actions(env, code, start, end, this_ptr ? this_ptr : target, &regs);
}

as_value call_function(const as_value& func, as_object* this_ptr, const std::vector<as_value>& args,
                       as_environment* env) {
  as_function* f = func.resolved().to_function();
  if (!f) return as_value();
  run_scope scope;
  if (!scope.ok || g_run.aborted) return as_value();
  // Starts as undefined, which is what the caller gets from native functions that set no result
  // and from calls refused for depth.
  as_value result;
  fn_call call{&result, this_ptr, env, args};
  f->call(call);
  return result;
}

// For callers outside a script, which have no environment: one is made from the object's player,
// with the object as target if it is a character. True means that a function was found and
// started, even if the run was then stopped.
bool call_member_function(as_object* obj, const std::string& name, const std::vector<as_value>& args,
                          as_value* result) {
  if (!obj) return false;
  as_value fn;
  if (!obj->get_member(name, &fn) || !fn.to_function()) return false;
  as_environment env;
  env.p = obj->get_player();
  env.target = obj->cast_to_character();
  as_value r = call_function(fn, obj, args, &env);
  if (result) *result = r;
  return true;
}

// ---- built-ins ------------------------------------------------------------------------------------------

namespace {

as_c_function* native(player* p, as_c_function_ptr fn) { return p->alloc<as_c_function>(std::move(fn)); }

void set_method(player* p, as_object* obj, const char* name, as_c_function_ptr fn) {
  obj->set_member(name, as_value(static_cast<as_object*>(native(p, std::move(fn)))));
}

double num_arg(const fn_call& fn, size_t i) { return fn.arg(i).to_number(); }

// Null when the call has no environment or no target clip; the Mouse methods then do nothing.
root* root_of(const fn_call& fn) {
  if (fn.env && fn.env->target) return fn.env->target->get_root_object();
  return nullptr;
}

}  // namespace

void player::init_builtins() {
  // The object prototype has to exist first, because the array prototype, the global object and
  // the sound prototype link to it.
  m_object_proto = alloc<as_object>();
  m_array_proto = alloc<as_object>();
  m_array_proto->set_proto(m_object_proto);
  m_global = alloc<as_object>();
  m_global->set_proto(m_object_proto);
  player* p = this;

  set_method(p, m_object_proto, "addProperty", [](fn_call& fn) {
    std::string name = fn.arg(0).to_string();
    as_function* getter = fn.arg(1).to_function();
    as_function* setter = fn.arg(2).to_function();
    // The getter is required; the setter may be null.
    if (!fn.this_ptr || name.empty() || !getter) {
      *fn.result = as_value(false);
      return;
    }
    // The existing member goes first, so that the new property replaces an earlier one of the same
    // name instead of being passed to its setter as a value.
    fn.this_ptr->delete_member(name);
    fn.this_ptr->set_member(name, as_value::property(getter, setter, fn.this_ptr));
    *fn.result = as_value(true);
  });
  set_method(p, m_object_proto, "hasOwnProperty", [](fn_call& fn) {
    as_value v;
    *fn.result = as_value(fn.this_ptr && fn.this_ptr->get_own_member(fn.arg(0).to_string(), &v));
  });
  set_method(p, m_object_proto, "toString", [](fn_call& fn) {
    *fn.result = as_value(fn.this_ptr ? fn.this_ptr->to_string() : std::string("undefined"));
  });

  // Null when the method is called on something that is not an array; the array methods then leave
  // their result undefined.
  auto array_of = [](fn_call& fn) { return fn.this_ptr ? fn.this_ptr->cast_to_array() : nullptr; };
  set_method(p, m_array_proto, "push", [array_of](fn_call& fn) {
    if (as_array* a = array_of(fn)) {
      for (const as_value& v : fn.args) a->push(v);
      *fn.result = as_value(static_cast<double>(a->elements().size()));
    }
  });
  set_method(p, m_array_proto, "pop", [array_of](fn_call& fn) {
    as_array* a = array_of(fn);
    if (a && !a->elements().empty()) {
      *fn.result = a->elements().back();
      a->elements().pop_back();
    }
  });
  set_method(p, m_array_proto, "shift", [array_of](fn_call& fn) {
    as_array* a = array_of(fn);
    if (a && !a->elements().empty()) {
      *fn.result = a->elements().front();
      a->elements().erase(a->elements().begin());
    }
  });
  set_method(p, m_array_proto, "unshift", [array_of](fn_call& fn) {
    if (as_array* a = array_of(fn)) {
      // Beyond kMaxLength nothing is inserted, and the unchanged length is returned. Inserting the
      // range in one go keeps the arguments in their order.
      if (a->elements().size() + fn.args.size() <= as_array::kMaxLength)
        a->elements().insert(a->elements().begin(), fn.args.begin(), fn.args.end());
      *fn.result = as_value(static_cast<double>(a->elements().size()));
    }
  });
  set_method(p, m_array_proto, "join", [array_of](fn_call& fn) {
    as_array* a = array_of(fn);
    if (!a) return;
    std::string sep = fn.args.empty() ? "," : fn.arg(0).to_string();
    std::string s;
    for (size_t i = 0; i < a->elements().size(); i++) {
      if (i) s += sep;
      // Tested before an element is added, so the text can exceed 16 MiB by one element; the
      // result is then the part joined so far.
      if (s.size() > (16u << 20)) break;
      s += a->elements()[i].to_string();
    }
    *fn.result = as_value(s);
  });
  set_method(p, m_array_proto, "slice", [array_of](fn_call& fn) {
    as_array* a = array_of(fn);
    if (!a) return;
    double n = static_cast<double>(a->elements().size());
    double s = fn.args.size() > 0 ? num_arg(fn, 0) : 0, e = fn.args.size() > 1 ? num_arg(fn, 1) : n;
    // Negative positions count from the end: with 5 elements, slice(-2) gives s = 3 and e = 5, so
    // elements 3 and 4. Clamping to 0..n keeps the loop inside the array, and a start at or past
    // the end gives an empty one.
    if (s < 0) s += n;
    if (e < 0) e += n;
    s = std::clamp(std::isnan(s) ? 0 : s, 0.0, n);
    e = std::clamp(std::isnan(e) ? n : e, 0.0, n);
    auto* out = fn.this_ptr->get_player()->alloc<as_array>();
    for (size_t i = static_cast<size_t>(s); i < static_cast<size_t>(e); i++) out->push(a->elements()[i]);
    *fn.result = as_value(static_cast<as_object*>(out));
  });

  // Does nothing because construct_object has already made the object; with no result set, that
  // object is what `new Object` returns.
  as_c_function* object_ctor = native(p, [](fn_call&) {});
  object_ctor->set_member("prototype", as_value(m_object_proto));
  m_global->set_member("Object", as_value(static_cast<as_object*>(object_ctor)));
  as_c_function* array_ctor = native(p, [](fn_call& fn) {
    player* pl = fn.env ? fn.env->p : nullptr;
    if (!pl) return;
    auto* a = pl->alloc<as_array>();
    // One numeric argument is a length: 3 gives three undefined elements, while "3" gives one
    // string element. A negative or too large number leaves the array empty.
    if (fn.args.size() == 1 && fn.args[0].is_number()) {
      double n = fn.args[0].to_number();
      if (n >= 0 && n < static_cast<double>(as_array::kMaxLength)) a->elements().resize(static_cast<size_t>(n));
    } else {
      for (const as_value& v : fn.args) a->push(v);
    }
    *fn.result = as_value(static_cast<as_object*>(a));
  });
  array_ctor->set_member("prototype", as_value(m_array_proto));
  m_global->set_member("Array", as_value(static_cast<as_object*>(array_ctor)));

  as_object* math = alloc<as_object>();
  m_global->set_member("Math", as_value(math));
  // The parameter type selects the double version of the overloaded math functions. The inner
  // lambda copies f, since it is called long after this setup has returned.
  auto unary = [&](const char* name, double (*f)(double)) {
    set_method(p, math, name, [f](fn_call& fn) { *fn.result = as_value(f(num_arg(fn, 0))); });
  };
  unary("floor", std::floor);
  unary("ceil", std::ceil);
  unary("abs", std::fabs);
  unary("sqrt", std::sqrt);
  unary("sin", std::sin);
  unary("cos", std::cos);
  // Halves go up: 2.5 gives 3 and -2.5 gives -2.
  unary("round", [](double d) { return std::floor(d + 0.5); });
  set_method(p, math, "min", [](fn_call& fn) { *fn.result = as_value(std::fmin(num_arg(fn, 0), num_arg(fn, 1))); });
  set_method(p, math, "max", [](fn_call& fn) { *fn.result = as_value(std::fmax(num_arg(fn, 0), num_arg(fn, 1))); });
  set_method(p, math, "pow", [](fn_call& fn) { *fn.result = as_value(std::pow(num_arg(fn, 0), num_arg(fn, 1))); });
  set_method(p, math, "random", [](fn_call& fn) {
    // A generator apart from that of action 0x30, also with a fixed seed per thread. Results are
    // whole millionths from 0 to 0.999999, so 1 is not reached.
    static thread_local std::minstd_rand rng(54321);
    *fn.result = as_value(static_cast<double>(rng() % 1000000) / 1000000.0);
  });
  math->set_member("PI", as_value(M_PI));

  set_method(p, m_global, "parseInt", [](fn_call& fn) {
    std::string s = fn.arg(0).to_string();
    int radix = fn.args.size() > 1 ? to_index(num_arg(fn, 1)) : 10;
    // A radix that strtoll does not take, and the special value 0, fall back to 10, so "0x1F"
    // without a radix gives 0. Reading stops at the first character that does not fit: "12px"
    // gives 12, and text without a leading number gives NaN.
    if (radix < 2 || radix > 36) radix = 10;
    char* end = nullptr;
    long long v = std::strtoll(s.c_str(), &end, radix);
    *fn.result = end == s.c_str() ? as_value(std::nan("")) : as_value(static_cast<double>(v));
  });
  set_method(p, m_global, "parseFloat", [](fn_call& fn) {
    std::string s = fn.arg(0).to_string();
    char* end = nullptr;
    double v = std::strtod(s.c_str(), &end);
    *fn.result = end == s.c_str() ? as_value(std::nan("")) : as_value(v);
  });
  set_method(p, m_global, "isNaN", [](fn_call& fn) { *fn.result = as_value(std::isnan(num_arg(fn, 0))); });
  set_method(p, m_global, "Number", [](fn_call& fn) { *fn.result = as_value(num_arg(fn, 0)); });
  set_method(p, m_global, "String", [](fn_call& fn) { *fn.result = as_value(fn.arg(0).to_string()); });
  set_method(p, m_global, "Boolean", [](fn_call& fn) { *fn.result = as_value(fn.arg(0).to_bool()); });

  as_object* mouse = alloc<as_object>();
  m_global->set_member("Mouse", as_value(mouse));
  set_method(p, mouse, "addListener", [](fn_call& fn) {
    root* r = root_of(fn);
    as_object* l = fn.arg(0).to_object();
    if (!r || !l) return;
    auto& list = r->mouse_listeners();
    // A listener is kept once however often it is added, and the list holds at most 1024.
    if (std::find(list.begin(), list.end(), l) == list.end() && list.size() < 1024) list.push_back(l);
  });
  set_method(p, mouse, "removeListener", [](fn_call& fn) {
    root* r = root_of(fn);
    as_object* l = fn.arg(0).to_object();
    if (!r) return;
    auto& list = r->mouse_listeners();
    list.erase(std::remove(list.begin(), list.end(), l), list.end());
    *fn.result = as_value(true);
  });
  // Present so that scripts can call them without a "not a function" error; the cursor is not
  // changed.
  set_method(p, mouse, "show", [](fn_call&) {});
  set_method(p, mouse, "hide", [](fn_call&) {});

  // Sound objects play the movie's exported sounds through the sound handler.
  as_object* sound_proto = alloc<as_object>();
  sound_proto->set_proto(m_object_proto);
  as_c_function* sound_ctor = native(p, [sound_proto](fn_call& fn) {
    player* pl = fn.env ? fn.env->p : nullptr;
    if (!pl) return;
    as_object* t = fn.arg(0).to_object();
    // With an object argument the sound belongs to that clip, or to none if the object is not a
    // character; otherwise it belongs to the calling clip.
    character* target = t ? t->cast_to_character() : (fn.env ? fn.env->target : nullptr);
    auto* s = pl->alloc<as_sound>(target);
    s->set_proto(sound_proto);
    *fn.result = as_value(static_cast<as_object*>(s));
  });
  sound_ctor->set_member("prototype", as_value(sound_proto));
  m_global->set_member("Sound", as_value(static_cast<as_object*>(sound_ctor)));
  auto sound_of = [](fn_call& fn) { return dynamic_cast<as_sound*>(fn.this_ptr); };
  set_method(p, sound_proto, "attachSound", [sound_of](fn_call& fn) {
    as_sound* s = sound_of(fn);
    if (!s) return;
    // The name is looked up among the exports of the movie that the target's root belongs to, so
    // the same name can mean different sounds in different movies. On failure the handle from an
    // earlier attach stays.
    character* t = s->m_target ? s->m_target : (fn.env ? fn.env->target : nullptr);
    sprite_instance* rm = t ? t->get_root_movie() : nullptr;
    movie_def_impl* md = rm ? rm->get_movie_def() : nullptr;
    std::string name = fn.arg(0).to_string();
    int id = md ? md->get_exported_id(name) : -1;
    sound_sample* ss = md && id >= 0 ? md->get_sound_sample(id) : nullptr;
    if (!ss) {
      log_error("error: attachSound: no exported sound '%s'\n", name.c_str());
      return;
    }
    s->m_handle = ss->m_handle;
  });
  set_method(p, sound_proto, "start", [sound_of](fn_call& fn) {
    as_sound* s = sound_of(fn);
    sound_handler* sh = get_sound_handler();
    if (!s || !sh || s->m_handle < 0) return;
    // The loop count is the second argument; the first is not read. NaN, infinite and negative
    // counts become 0, and 65535 is the upper limit, which also keeps the cast to int in range.
    double loops = num_arg(fn, 1);
    sh->play_sound(s, s->m_handle, std::isfinite(loops) && loops > 0 ? static_cast<int>(std::min(loops, 65535.0)) : 0);
  });
  set_method(p, sound_proto, "stop", [sound_of](fn_call& fn) {
    as_sound* s = sound_of(fn);
    sound_handler* sh = get_sound_handler();
    if (!sh) return;
    // A Sound with nothing attached stops all sounds, not just its own.
    if (s && s->m_handle >= 0) sh->stop_sound(s->m_handle);
    else sh->stop_all_sounds();
  });
  set_method(p, sound_proto, "setVolume", [sound_of](fn_call& fn) {
    as_sound* s = sound_of(fn);
    sound_handler* sh = get_sound_handler();
    double v = num_arg(fn, 0);
    // Values are held to 0..100, so 150 sets 100; NaN and infinite values leave the volume as it
    // was.
    if (s && sh && s->m_handle >= 0 && std::isfinite(v)) sh->set_volume(s->m_handle, static_cast<int>(std::clamp(v, 0.0, 100.0)));
  });
  set_method(p, sound_proto, "getVolume", [sound_of](fn_call& fn) {
    as_sound* s = sound_of(fn);
    sound_handler* sh = get_sound_handler();
    *fn.result = as_value(s && sh && s->m_handle >= 0 ? sh->get_volume(s->m_handle) : 100);
  });
  set_method(p, sound_proto, "getPosition", [sound_of](fn_call& fn) {
    as_sound* s = sound_of(fn);
    sound_handler* sh = get_sound_handler();
    *fn.result = as_value(s && sh && s->m_handle >= 0 ? sh->get_position(s->m_handle) : 0);
  });
}

}  // namespace gameswf
