// Builds a control tree from an XML layout of the skin.
#pragma once

#include <string>

#include "duilib/UIManager.h"

namespace DuiLib {

class CDialogBuilder {
 public:
  // Loads layout `xml` (a file name in the skin) and builds its controls; the
  // <Window> element's size, caption, mininfo and styles go to `manager`. Classes
  // the builder does not know go to `callback`. Returns the root control (owned by
  // the caller) or null, with the reason logged: a missing or broken layout never
  // crashes the program.
  CControlUI* Create(const std::string& xml, IDialogBuilderCallback* callback = nullptr,
                     CPaintManagerUI* manager = nullptr, CControlUI* parent = nullptr);
  // The same from layout text.
  CControlUI* CreateFromText(const std::string& text, const std::string& origin,
                             IDialogBuilderCallback* callback = nullptr, CPaintManagerUI* manager = nullptr,
                             CControlUI* parent = nullptr);

  // A control of a built-in class, or null.
  static CControlUI* CreateBuiltinControl(const std::string& class_name);
  // Gives localised texts to the tree (name or tooltip that is a text key).
  static void LocalizeTree(CControlUI* root);
};

}  // namespace DuiLib
