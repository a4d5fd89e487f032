/*
 * Converts and compares script values and stores them as members of objects and arrays. A value
 * may be a property, a getter and setter pair with a target object; conversions and comparisons
 * first resolve it to a plain value by calling the getter. Objects look names up in their own
 * members and then along the prototype chain, while arrays take index names and length first and
 * leave other names to the object code. A per-thread counter switches accessor calls off, and the
 * mark functions hand referenced objects to a caller's stack.
 */
#include "gameswf/gameswf_value.h"

#include <strings.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "gameswf/gameswf.h"
#include "gameswf/gameswf_impl.h"

namespace gameswf {

// The player's case setting decides the comparison for every member lookup, so the same object can
// answer differently once that setting changes.
bool names_equal(const std::string& a, const std::string& b) {
  if (player::get_case_insensitive()) return a.size() == b.size() && strcasecmp(a.c_str(), b.c_str()) == 0;
  return a == b;
}

// Folds ASCII letters only, independent of locale. The result is the storage key for members,
// whatever the case setting, and names_equal then picks the right spelling among those sharing a
// key.
std::string lower_name(const std::string& name) {
  std::string s = name;
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string number_to_string(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
  char buf[64];
  // Fourteen significant digits hide binary rounding noise: 0.1 + 0.2 prints as 0.3, and 5.0
  // prints as 5 without a decimal point.
  std::snprintf(buf, sizeof buf, "%.14g", d);
  return buf;
}

as_value as_value::property(as_function* getter, as_function* setter, as_object* target) {
  as_value v;
  v.m_type = PROPERTY;
  v.m_getter = getter;
  v.m_setter = setter;
  v.m_object = target;
  return v;
}

namespace {
// A counter and not a flag, so guards can nest: accessors come back only when the outermost guard
// on the thread is destroyed.
thread_local int g_accessors_off = 0;  // accessors_off guards alive on this thread
}  // namespace

accessors_off::accessors_off() { g_accessors_off++; }
accessors_off::~accessors_off() { g_accessors_off--; }

// Never returns a property, which is what lets the conversions below call themselves on the result
// without endless recursion. A property with no getter, or one read while accessors are off, gives
// undefined.
as_value as_value::resolved() const {
  if (m_type != PROPERTY) return *this;
  if (!m_getter || g_accessors_off > 0) return as_value();
  as_value r = call_function(as_value(static_cast<as_object*>(m_getter)), m_object, {}, nullptr);
  // A getter answering another property does not start a chain.
  return r.m_type == PROPERTY ? as_value() : r;
}

double as_value::to_number() const {
  switch (m_type) {
    case BOOLEAN: return m_bool ? 1 : 0;
    case NUMBER: return m_number;
    case STRING: {
      const char* s = m_string.c_str();
      while (*s == ' ' || *s == '\t' || *s == '\n' || *s == '\r') s++;
      // An empty or blank string is not zero here but NaN.
      if (!*s) return std::nan("");
      char* end = nullptr;
      double d;
      // Hexadecimal text is read as an integer, so "0x1F" gives 31. A bare "0x" stops at the x and
      // fails the trailing-text test below.
      if ((s[0] == '0') && (s[1] == 'x' || s[1] == 'X')) d = static_cast<double>(std::strtoll(s, &end, 16));
      else d = std::strtod(s, &end);
      while (end && (*end == ' ' || *end == '\t' || *end == '\n' || *end == '\r')) end++;
      // Text left after the number spoils the whole value: "12 " gives 12, but "12px" gives NaN.
      if (!end || *end) return std::nan("");
      return d;
    }
    case PROPERTY: return resolved().to_number();
    case OBJECT: {
      if (!m_object) return std::nan("");
      // Objects convert by way of their text, so an array holding just 7 becomes "7" and then 7.
      return as_value(m_object->to_string()).to_number();
    }
    default: return std::nan("");
  }
}

bool as_value::to_bool() const {
  switch (m_type) {
    case BOOLEAN: return m_bool;
    // NaN needs its own test because it compares unequal to 0 and would otherwise count as true.
    case NUMBER: return m_number != 0 && !std::isnan(m_number);
    case STRING: return !m_string.empty();
    case OBJECT: return m_object != nullptr;
    case PROPERTY: return resolved().to_bool();
    default: return false;
  }
}

std::string as_value::to_string() const {
  switch (m_type) {
    case UNDEFINED: return "undefined";
    case NULLTYPE: return "null";
    case BOOLEAN: return m_bool ? "true" : "false";
    case NUMBER: return number_to_string(m_number);
    case STRING: return m_string;
    case OBJECT: return m_object ? m_object->to_string() : "null";
    case PROPERTY: return resolved().to_string();
  }
  return "";
}

as_function* as_value::to_function() const {
  return m_type == OBJECT && m_object ? m_object->cast_to_function() : nullptr;
}

const char* as_value::type_of() const {
  switch (m_type) {
    case UNDEFINED: return "undefined";
    case NULLTYPE: return "null";
    case BOOLEAN: return "boolean";
    case NUMBER: return "number";
    case STRING: return "string";
    case OBJECT: return m_object ? m_object->type_name() : "null";
    case PROPERTY: return resolved().type_of();
  }
  return "undefined";
}

// Both sides are resolved first, so getters run even when the types turn out to differ. Objects
// match by identity, and NaN does not equal itself.
bool as_value::strictly_equals(const as_value& o) const {
  as_value a = resolved(), b = o.resolved();
  if (a.m_type != b.m_type) return false;
  switch (a.m_type) {
    case UNDEFINED:
    case NULLTYPE: return true;
    case BOOLEAN: return a.m_bool == b.m_bool;
    case NUMBER: return a.m_number == b.m_number;
    case STRING: return a.m_string == b.m_string;
    case OBJECT: return a.m_object == b.m_object;
    default: return false;
  }
}

bool as_value::equals(const as_value& o) const {
  as_value a = resolved(), b = o.resolved();
  bool a_nil = a.m_type == UNDEFINED || a.m_type == NULLTYPE;
  bool b_nil = b.m_type == UNDEFINED || b.m_type == NULLTYPE;
  // Undefined and null equal each other and nothing else; deciding this early keeps them out of
  // the text and number comparisons below.
  if (a_nil || b_nil) return a_nil && b_nil;
  if (a.m_type == b.m_type) return a.strictly_equals(b);
  if (a.m_type == OBJECT || b.m_type == OBJECT) {
    if (a.m_type == OBJECT && b.m_type == OBJECT) return a.m_object == b.m_object;
    // An object against a primitive is compared as text, so an array of 1 and 2 equals the string
    // "1,2".
    return a.to_string() == b.to_string();
  }
  // What remains is a mix of boolean, number and string, compared as numbers: true equals "1",
  // while "abc" becomes NaN and equals no number.
  return a.to_number() == b.to_number();
}

// ---- objects ----------------------------------------------------------------------------

as_object::member* as_object::find_member(const std::string& name) {
  // Names differing only in case share one key, so "Foo" and "foo" both sit under "foo" and the
  // stored spelling has to be checked for each candidate.
  auto range = m_members.equal_range(lower_name(name));
  for (auto it = range.first; it != range.second; ++it)
    if (names_equal(it->second.name, name)) return &it->second;
  return nullptr;
}

const as_object::member* as_object::find_member(const std::string& name) const {
  return const_cast<as_object*>(this)->find_member(name);
}

// Copies the stored value as it is, without running a getter, and leaves val untouched when the
// name is absent.
bool as_object::get_own_member(const std::string& name, as_value* val) const {
  const member* m = find_member(name);
  if (!m) return false;
  *val = m->value;
  return true;
}

bool as_object::get_member(const std::string& name, as_value* val) {
  if (names_equal(name, "__proto__")) {
    *val = as_value(m_proto);
    return true;
  }
  const as_object* obj = this;
  // Scripts can assign __proto__ and so build a loop; the limit of 32 objects ends the walk in
  // that case.
  for (int hops = 0; obj && hops < 32; hops++, obj = obj->m_proto) {
    if (obj->get_own_member(name, val)) {
      *val = val->resolved();
      return true;
    }
  }
  return false;
}

bool as_object::set_member(const std::string& name, const as_value& val) {
  if (names_equal(name, "__proto__")) {
    m_proto = val.to_object();
    return true;
  }
  if (member* m = find_member(name)) {
    if (m->value.is_property()) {
      // A property is never overwritten by assignment. With no setter, or with accessors off, the
      // write is dropped but still reported as handled.
      if (as_function* setter = m->value.property_setter(); setter && g_accessors_off == 0)
        call_function(as_value(static_cast<as_object*>(setter)), m->value.property_target(), {val}, nullptr);
      return true;
    }
    // The member keeps its first spelling and its place in the enumeration order; only the value
    // changes.
    m->value = val;
    return true;
  }
  // Only own members were searched, so a name found just on the prototype gets a new member here
  // that hides it.
  m_members.emplace(lower_name(name), member{name, val, m_next_order++});
  return true;
}

bool as_object::delete_member(const std::string& name) {
  auto range = m_members.equal_range(lower_name(name));
  for (auto it = range.first; it != range.second; ++it)
    if (names_equal(it->second.name, name)) {
      m_members.erase(it);
      return true;
    }
  return false;
}

void as_object::enumerate(std::vector<std::pair<std::string, as_value>>* out) const {
  std::vector<const member*> list;
  for (const auto& kv : m_members) list.push_back(&kv.second);
  // The container is keyed by folded name, so creation order has to be restored from the counter
  // stamped on each member.
  std::sort(list.begin(), list.end(), [](const member* a, const member* b) { return a->order < b->order; });
  for (const member* m : list) out->emplace_back(m->name, m->value);
}

std::string as_object::to_string() { return "[object Object]"; }

// Pushes direct references only and leaves the walk to the caller, which avoids deep recursion. A
// property keeps its getter, setter and target reachable.
void as_object::mark_children(std::vector<as_object*>* stack) {
  if (m_proto) stack->push_back(m_proto);
  for (const auto& kv : m_members) {
    const as_value& v = kv.second.value;
    if (v.is_object()) stack->push_back(v.to_object());
    if (v.is_property()) {
      if (v.property_getter()) stack->push_back(v.property_getter());
      if (v.property_setter()) stack->push_back(v.property_setter());
      if (v.property_target()) stack->push_back(v.property_target());
    }
  }
}

// ---- arrays ---------------------------------------------------------------------------------

as_array::as_array(player* p) : as_object(p) { m_proto = p->array_prototype(); }

// Accepts only the plain decimal form, so "0" and "12" are indexes while "01" and "-1" are
// ordinary names. Nine digits at most keep the conversion from overflowing.
static bool element_index(const std::string& name, size_t* index) {
  if (name.empty() || name.size() > 9) return false;
  for (char c : name)
    if (c < '0' || c > '9') return false;
  if (name.size() > 1 && name[0] == '0') return false;
  *index = std::strtoul(name.c_str(), nullptr, 10);
  return true;
}

bool as_array::get_member(const std::string& name, as_value* val) {
  size_t i;
  // An index past the end answers undefined and counts as found, so the prototype is not consulted
  // for it.
  if (element_index(name, &i)) {
    *val = i < m_elements.size() ? m_elements[i] : as_value();
    return true;
  }
  if (names_equal(name, "length")) {
    *val = as_value(static_cast<double>(m_elements.size()));
    return true;
  }
  return as_object::get_member(name, val);
}

bool as_array::set_member(const std::string& name, const as_value& val) {
  size_t i;
  if (element_index(name, &i)) {
    if (i >= kMaxLength) {
      log_error("array index %zu is past the array size limit\n", i);
      return false;
    }
    // Writing index 5 of a two-element array grows it to six and leaves 2 to 4 undefined.
    if (i >= m_elements.size()) m_elements.resize(i + 1);
    m_elements[i] = val;
    return true;
  }
  if (names_equal(name, "length")) {
    double n = val.to_number();
    // NaN fails the first comparison, so it and out-of-range lengths change nothing. A fraction is
    // cut: 2.7 leaves two elements.
    if (n >= 0 && n < static_cast<double>(kMaxLength)) m_elements.resize(static_cast<size_t>(n));
    return true;
  }
  return as_object::set_member(name, val);
}

void as_array::enumerate(std::vector<std::pair<std::string, as_value>>* out) const {
  for (size_t i = 0; i < m_elements.size(); i++) out->emplace_back(std::to_string(i), m_elements[i]);
  as_object::enumerate(out);
}

void as_array::push(const as_value& v) {
  if (m_elements.size() >= kMaxLength) {
    log_error("array is at its size limit; element dropped\n");
    return;
  }
  m_elements.push_back(v);
}

std::string as_array::to_string() {
  // Joined with commas; nested arrays that lead back here are not followed.
  static thread_local int depth = 0;
  if (depth > 16) return "";
  depth++;
  std::string s;
  for (size_t i = 0; i < m_elements.size(); i++) {
    if (i) s += ",";
    // Undefined elements leave an empty place between the commas, as in "1,,3".
    if (!m_elements[i].is_undefined()) s += m_elements[i].to_string();
  }
  depth--;
  return s;
}

void as_array::mark_children(std::vector<as_object*>* stack) {
  as_object::mark_children(stack);
  for (const as_value& v : m_elements)
    if (v.is_object()) stack->push_back(v.to_object());
}

const as_value& fn_call::arg(size_t i) const {
  // The result is a reference, so a missing argument needs an object that outlives the call.
  static const as_value undefined;
  return i < args.size() ? args[i] : undefined;
}

as_function::as_function(player* p) : as_object(p) { m_proto = p->object_prototype(); }

}  // namespace gameswf
