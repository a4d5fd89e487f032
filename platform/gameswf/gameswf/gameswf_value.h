// ActionScript values and objects. Objects live in their player's heap and
// are collected by a mark-and-sweep pass between frames, so cycles between
// scripts' objects cost nothing and raw pointers between them are safe while
// a script runs.
#pragma once

#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

namespace gameswf {

class as_object;
class as_function;
class player;
struct as_environment;

// Names compare by the process-wide case setting; their hash ignores case.
bool names_equal(const std::string& a, const std::string& b);
std::string lower_name(const std::string& name);

class as_value {
 public:
  enum type { UNDEFINED, NULLTYPE, BOOLEAN, NUMBER, STRING, OBJECT, PROPERTY };

  as_value() = default;
  as_value(bool b) : m_type(BOOLEAN), m_bool(b) {}
  as_value(int n) : m_type(NUMBER), m_number(n) {}
  as_value(double n) : m_type(NUMBER), m_number(n) {}
  as_value(const char* s) : m_type(STRING), m_string(s ? s : "") {}
  as_value(std::string s) : m_type(STRING), m_string(std::move(s)) {}
  as_value(as_object* obj) : m_type(obj ? OBJECT : NULLTYPE), m_object(obj) {}
  static as_value null() { as_value v; v.m_type = NULLTYPE; return v; }
  // A property made by addProperty: getter and setter run against the target.
  static as_value property(as_function* getter, as_function* setter, as_object* target);

  type get_type() const { return m_type; }
  bool is_undefined() const { return m_type == UNDEFINED; }
  bool is_number() const { return m_type == NUMBER; }
  bool is_string() const { return m_type == STRING; }
  bool is_object() const { return m_type == OBJECT; }
  bool is_property() const { return m_type == PROPERTY; }

  // Conversions; a property converts its current value (needs an environment
  // to run its getter; without one it reads as undefined).
  double to_number() const;
  bool to_bool() const;
  std::string to_string() const;
  as_object* to_object() const { return m_type == OBJECT ? m_object : nullptr; }
  as_function* to_function() const;
  // The current value of a property (runs its getter); other values as they are.
  as_value resolved() const;

  as_function* property_getter() const { return m_getter; }
  as_function* property_setter() const { return m_setter; }
  as_object* property_target() const { return m_object; }

  bool equals(const as_value& other) const;         // ActionScript == (Equals2)
  bool strictly_equals(const as_value& other) const;  // ===
  const char* type_of() const;

 private:
  type m_type = UNDEFINED;
  bool m_bool = false;
  double m_number = 0;
  std::string m_string;
  as_object* m_object = nullptr;  // the object, or a property's target
  as_function* m_getter = nullptr;
  as_function* m_setter = nullptr;
};

std::string number_to_string(double d);

class character;
class as_array;

// While one lives on its thread, a property reads as undefined and ignores
// writes instead of running its getter or setter: for where no script may run,
// such as while the display list is drawn or a frame's tags place characters.
class accessors_off {
 public:
  accessors_off();
  ~accessors_off();
  accessors_off(const accessors_off&) = delete;
  accessors_off& operator=(const accessors_off&) = delete;
};

class as_object {
 public:
  explicit as_object(player* p) : m_player(p) {}
  virtual ~as_object() = default;
  as_object(const as_object&) = delete;
  as_object& operator=(const as_object&) = delete;

  player* get_player() const { return m_player; }

  // Own members and then the prototype chain (bounded).
  virtual bool get_member(const std::string& name, as_value* val);
  virtual bool set_member(const std::string& name, const as_value& val);
  virtual bool delete_member(const std::string& name);
  bool get_own_member(const std::string& name, as_value* val) const;
  // Own members in insertion order: (name as first spelled, value).
  virtual void enumerate(std::vector<std::pair<std::string, as_value>>* out) const;

  as_object* get_proto() const { return m_proto; }
  void set_proto(as_object* proto) { m_proto = proto; }

  virtual character* cast_to_character() { return nullptr; }
  virtual as_array* cast_to_array() { return nullptr; }
  virtual as_function* cast_to_function() { return nullptr; }
  virtual const char* type_name() const { return "object"; }
  virtual std::string to_string();

  // Collector: marks what this object holds.
  virtual void mark_children(std::vector<as_object*>* stack);
  bool m_marked = false;

 protected:
  struct member {
    std::string name;
    as_value value;
    size_t order;
  };
  member* find_member(const std::string& name);
  const member* find_member(const std::string& name) const;

  player* m_player;
  as_object* m_proto = nullptr;
  std::unordered_multimap<std::string, member> m_members;  // key: lower-cased name
  size_t m_next_order = 0;
};

class as_array : public as_object {
 public:
  explicit as_array(player* p);
  as_array* cast_to_array() override { return this; }
  const char* type_name() const override { return "object"; }
  bool get_member(const std::string& name, as_value* val) override;
  bool set_member(const std::string& name, const as_value& val) override;
  void enumerate(std::vector<std::pair<std::string, as_value>>* out) const override;
  std::string to_string() override;
  void mark_children(std::vector<as_object*>* stack) override;

  void push(const as_value& v);
  std::vector<as_value>& elements() { return m_elements; }
  static constexpr size_t kMaxLength = 1u << 20;

 private:
  std::vector<as_value> m_elements;
};

struct fn_call {
  as_value* result;
  as_object* this_ptr;
  as_environment* env;
  std::vector<as_value> args;
  const as_value& arg(size_t i) const;
};

class as_function : public as_object {
 public:
  explicit as_function(player* p);
  as_function* cast_to_function() override { return this; }
  const char* type_name() const override { return "function"; }
  virtual void call(fn_call& fn) = 0;
};

using as_c_function_ptr = std::function<void(fn_call&)>;

class as_c_function : public as_function {
 public:
  as_c_function(player* p, as_c_function_ptr fn) : as_function(p), m_fn(std::move(fn)) {}
  void call(fn_call& fn) override { m_fn(fn); }

 private:
  as_c_function_ptr m_fn;
};

}  // namespace gameswf
