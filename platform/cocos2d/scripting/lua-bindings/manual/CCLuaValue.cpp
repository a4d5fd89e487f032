/*
 * Builds tagged values through static factories that set the type and the one field belonging to
 * it, leaving the others at their defaults.
 */
#include "CCLuaValue.h"

namespace cocos2d {

LuaValue LuaValue::intValue(int value) {
  LuaValue v;
  v._type = LuaValueType::INTEGER;
  v._int = value;
  return v;
}

LuaValue LuaValue::floatValue(float value) {
  LuaValue v;
  v._type = LuaValueType::FLOAT;
  v._float = value;
  return v;
}

LuaValue LuaValue::booleanValue(bool value) {
  LuaValue v;
  v._type = LuaValueType::BOOLEAN;
  v._bool = value;
  return v;
}

LuaValue LuaValue::stringValue(const std::string& value) {
  LuaValue v;
  v._type = LuaValueType::STRING;
  v._string = value;
  return v;
}

LuaValue LuaValue::dictValue(const LuaValueDict& value) {
  LuaValue v;
  v._type = LuaValueType::DICT;
  // The container is copied once into shared storage. Later copies of the LuaValue share it, so
  // copying a nested value stays cheap.
  v._dict = std::make_shared<LuaValueDict>(value);
  return v;
}

LuaValue LuaValue::arrayValue(const LuaValueArray& value) {
  LuaValue v;
  v._type = LuaValueType::ARRAY;
  v._array = std::make_shared<LuaValueArray>(value);
  return v;
}

const LuaValueDict& LuaValue::dictValue() const {
  // Returned for values of another type, so the reference is valid even without a dictionary.
  static const LuaValueDict empty;
  return _dict ? *_dict : empty;
}

const LuaValueArray& LuaValue::arrayValue() const {
  static const LuaValueArray empty;
  return _array ? *_array : empty;
}

}  // namespace cocos2d
