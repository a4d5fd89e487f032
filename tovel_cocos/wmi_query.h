// System facts by (class, property) name, as scripts ask for them. Here a
// fixed table maps each known pair to a Linux source; the names only select a
// row (exact match) and never become part of a query, path or command.
#pragma once

#include <string>

namespace tovel_cocos {

class WmiQuery {
 public:
  static WmiQuery* GetInstance();
  // The value as UTF-8 text; "" for a pair not in the table or a fact that
  // cannot be read.
  std::string Get(const char* class_name, const char* property) const;

 private:
  WmiQuery() = default;
};

}  // namespace tovel_cocos
