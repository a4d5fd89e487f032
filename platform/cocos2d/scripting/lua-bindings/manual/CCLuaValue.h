// A value handed from native code to Lua: integer, number, boolean, text,
// dictionary of text keys, or array.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace cocos2d {

// Declared ahead because the container aliases and the class refer to each other.
class LuaValue;
using LuaValueDict = std::map<std::string, LuaValue>;
using LuaValueArray = std::vector<LuaValue>;

enum class LuaValueType { NIL, INTEGER, FLOAT, BOOLEAN, STRING, DICT, ARRAY };

// A tag with one field per kind of payload. Getters do not check the tag: intValue() of a FLOAT
// holding 2.5 returns 0, so callers look at getType() first. A default-constructed value is NIL.
class LuaValue {
 public:
  LuaValue() = default;
  static LuaValue intValue(int value);
  static LuaValue floatValue(float value);
  static LuaValue booleanValue(bool value);
  static LuaValue stringValue(const std::string& value);
  static LuaValue dictValue(const LuaValueDict& value);
  static LuaValue arrayValue(const LuaValueArray& value);

  LuaValueType getType() const { return _type; }
  int intValue() const { return _int; }
  float floatValue() const { return _float; }
  bool booleanValue() const { return _bool; }
  const std::string& stringValue() const { return _string; }
  const LuaValueDict& dictValue() const;
  const LuaValueArray& arrayValue() const;

 private:
  LuaValueType _type = LuaValueType::NIL;
  int _int = 0;
  float _float = 0;
  bool _bool = false;
  std::string _string;
  // Null unless the type is DICT. Copies of a value share the container, so changing it in place
  // would show in all of them.
  std::shared_ptr<LuaValueDict> _dict;
  std::shared_ptr<LuaValueArray> _array;
};

}  // namespace cocos2d
