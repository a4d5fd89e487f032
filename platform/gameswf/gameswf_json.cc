// The movies' built-in JSON object: "stringify" and "parse" between script
// values and cJSON. Objects that contain themselves, or nest deeper than
// kMaxJsonDepth, make "stringify" fail with a logged error (undefined).
#include <cjson/cJSON.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>

#include "gameswf/gameswf_impl.h"

namespace gameswf {

namespace {

// Both directions share this bound but count differently. "stringify" tests the objects already
// open, so 64 levels are written and the 65th fails the whole call. "parse" starts its root at 0
// and tests for more than 64, so 65 levels are read.
constexpr int kMaxJsonDepth = 64;

// These names are dropped from plain objects as well as arrays, whatever they hold: an object with
// only the members "length" and "a" is written with "a" alone.
const std::set<std::string>& skip_names() {
  static const std::set<std::string> names = {"prototype", "join",     "concat", "slice",  "unshift",
                                              "sort",      "shift",    "toString", "push", "pop",
                                              "length",    "splice",   "__constructor__"};
  return names;
}

bool object_to_json(as_object* obj, cJSON* node, std::vector<as_object*>* path);

// The node takes over the item. An array drops the name, so the order of the calls alone sets the
// positions.
void add_item(cJSON* node, const std::string& name, cJSON* item) {
  if (cJSON_IsArray(node)) cJSON_AddItemToArray(node, item);
  else cJSON_AddItemToObject(node, name.c_str(), item);
}

// The path holds the objects open from the top down to this one, not every object seen, so an
// object that two members share is written twice and only an ancestor counts as a cycle. On false
// the node is left partly filled, and the caller deletes it.
bool object_to_json(as_object* obj, cJSON* node, std::vector<as_object*>* path) {
  if (std::find(path->begin(), path->end(), obj) != path->end()) {
    log_error("error: JSON.stringify: the object contains itself\n");
    return false;
  }
  if (path->size() >= kMaxJsonDepth) {
    log_error("error: JSON.stringify: objects nest deeper than %d\n", kMaxJsonDepth);
    return false;
  }
  path->push_back(obj);
  std::vector<std::pair<std::string, as_value>> members;
  obj->enumerate(&members);
  bool is_array = obj->cast_to_array() != nullptr;
  members.erase(std::remove_if(members.begin(), members.end(),
                               [](const auto& m) { return skip_names().count(m.first) > 0; }),
                members.end());
  auto index_of = [](const std::string& s, size_t* out) {
    // Nine digits at most keep the number within what std::stoul returns without throwing. A
    // longer run of digits sorts as an ordinary name.
    if (s.empty() || s.size() > 9 || s.find_first_not_of("0123456789") != std::string::npos) return false;
    *out = std::stoul(s);
    return true;
  };
  // Array elements sort by number, so "2" comes before "10", and since names are dropped, elements
  // 0 and 5 alone end up at positions 0 and 1. Object members sort by byte, which puts "B" before
  // "a" and makes the text independent of the order of enumeration.
  std::stable_sort(members.begin(), members.end(), [&](const auto& a, const auto& b) {
    size_t ia, ib;
    if (is_array) {
      bool na = index_of(a.first, &ia), nb = index_of(b.first, &ib);
      if (na && nb) return ia < ib;
      if (na != nb) return na;  // indexed elements first, then other members
      return false;
    }
    return std::strcmp(a.first.c_str(), b.first.c_str()) < 0;
  });
  bool ok = true;
  for (const auto& m : members) {
    const as_value& v = m.second;
    if (v.is_object()) {
      as_object* child = v.to_object();
      cJSON* c = child->cast_to_array() ? cJSON_CreateArray() : cJSON_CreateObject();
      if (!object_to_json(child, c, path)) {
        // The child is not attached to the node yet, so deleting the top later would not reach it.
        cJSON_Delete(c);
        ok = false;
        break;
      }
      add_item(node, m.first, c);
    } else if (v.get_type() == as_value::NULLTYPE) {
      add_item(node, m.first, cJSON_CreateNull());
    } else if (v.get_type() == as_value::BOOLEAN) {
      add_item(node, m.first, cJSON_CreateBool(v.to_bool()));
    } else if (v.is_number() && !std::isnan(v.to_number())) {
      add_item(node, m.first, cJSON_CreateNumber(v.to_number()));
    } else {
      // Whatever is left goes out as its text, NaN included, since the number branch turns it
      // away.
      add_item(node, m.first, cJSON_CreateString(v.to_string().c_str()));
    }
  }
  path->pop_back();
  return ok;
}

as_value json_to_value(player* p, const cJSON* item, int depth);

void json_to_object(player* p, const cJSON* node, as_object* target, int depth) {
  for (const cJSON* c = node->child; c; c = c->next)
    target->set_member(c->string ? c->string : "", json_to_value(p, c, depth + 1));
}

void json_to_array(player* p, const cJSON* node, as_array* target, int depth) {
  for (const cJSON* c = node->child; c; c = c->next) target->push(json_to_value(p, c, depth + 1));
}

// A null does not survive the trip: it comes back as an empty string. A container nested too deep
// becomes undefined by itself, while its siblings are still read.
as_value json_to_value(player* p, const cJSON* item, int depth) {
  if (cJSON_IsBool(item)) return as_value(cJSON_IsTrue(item) != 0);
  if (cJSON_IsNumber(item)) return as_value(item->valuedouble);
  if (cJSON_IsString(item)) return as_value(item->valuestring ? item->valuestring : "");
  if (cJSON_IsArray(item) || cJSON_IsObject(item)) {
    if (depth > kMaxJsonDepth) {
      log_error("error: JSON.parse: values nest deeper than %d; the rest is left out\n", kMaxJsonDepth);
      return as_value();
    }
    if (cJSON_IsArray(item)) {
      auto* a = p->alloc<as_array>();
      json_to_array(p, item, a, depth);
      return as_value(static_cast<as_object*>(a));
    }
    auto* o = p->alloc<as_object>();
    o->set_proto(p->object_prototype());
    json_to_object(p, item, o, depth);
    return as_value(o);
  }
  return as_value("");  // null
}

}  // namespace

// A value that is no object is returned as its plain text, without JSON quotes or escapes. When ok
// comes back false the text is empty.
std::string json_stringify_or_fail(const as_value& value, bool* ok) {
  *ok = true;
  as_value v = value.resolved();
  as_object* obj = v.to_object();
  if (!obj) return v.to_string();
  cJSON* top = obj->cast_to_array() ? cJSON_CreateArray() : cJSON_CreateObject();
  std::vector<as_object*> path;
  std::string text;
  if (object_to_json(obj, top, &path)) {
    char* printed = cJSON_Print(top);
    if (printed) text = printed;
    cJSON_free(printed);
  } else {
    *ok = false;
  }
  cJSON_Delete(top);
  return text;
}

std::string json_stringify(const as_value& v) {
  bool ok;
  return json_stringify_or_fail(v, &ok);
}

// Only an array or object is converted. Text that does not parse, or holds a lone number or
// string, comes back unchanged as a string, so "12" stays text. The length counts the closing
// zero, and text after the first complete value is ignored.
as_value json_parse(player* p, const std::string& text) {
  cJSON* root = cJSON_ParseWithLengthOpts(text.c_str(), text.size() + 1, nullptr, false);
  as_value result(text);
  if (root && (cJSON_IsArray(root) || cJSON_IsObject(root))) result = json_to_value(p, root, 0);
  cJSON_Delete(root);
  return result;
}

as_object* create_json_object(player* p) {
  as_object* json = p->alloc<as_object>();
  json->set_proto(p->object_prototype());
  json->set_member("stringify", as_value(static_cast<as_object*>(p->alloc<as_c_function>([](fn_call& fn) {
    bool ok;
    std::string s = json_stringify_or_fail(fn.arg(0), &ok);
    *fn.result = ok ? as_value(s) : as_value();
  }))));
  // The function keeps the bare player pointer, so it must not be called once that player is gone.
  json->set_member("parse", as_value(static_cast<as_object*>(p->alloc<as_c_function>([p](fn_call& fn) {
    *fn.result = json_parse(p, fn.arg(0).to_string());
  }))));
  return json;
}

}  // namespace gameswf
