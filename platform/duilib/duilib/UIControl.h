// The base of every control: position, texts, colours, visibility and the
// attributes that layouts set.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "duilib/UIRender.h"
#include "duilib/UIWinApi.h"

namespace DuiLib {

class CPaintManagerUI;

enum EventType {
  UIEVENT_MOUSEMOVE = 1,
  UIEVENT_MOUSEENTER,
  UIEVENT_MOUSELEAVE,
  UIEVENT_BUTTONDOWN,
  UIEVENT_BUTTONUP,
  UIEVENT_RBUTTONDOWN,
  UIEVENT_CHAR,
  UIEVENT_KEYDOWN,
  UIEVENT_SETFOCUS,
  UIEVENT_KILLFOCUS,
  UIEVENT_TIMER,
  UIEVENT_KEYUP,
};

class CControlUI;

struct TEventUI {
  int Type = 0;
  CControlUI* pSender = nullptr;
  POINT ptMouse;
  WPARAM wParam = 0;
  uint32_t chKey = 0;
  uint16_t wKeyState = 0;  // keys: KEYSTATE_ bits
  LPARAM lParam = 0;       // keys: as the window message had it
};

class CControlUI {
 public:
  CControlUI();
  virtual ~CControlUI();
  CControlUI(const CControlUI&) = delete;
  CControlUI& operator=(const CControlUI&) = delete;

  virtual std::string GetClass() const { return "Control"; }

  const std::string& GetName() const { return name_; }
  void SetName(const std::string& name) { name_ = name; }
  virtual std::string GetText() const { return text_; }
  virtual void SetText(const std::string& text);
  const std::string& GetToolTip() const { return tooltip_; }
  void SetToolTip(const std::string& tooltip) { tooltip_ = tooltip; }
  uintptr_t GetTag() const { return tag_; }
  void SetTag(uintptr_t tag) { tag_ = tag; }
  const std::string& GetUserData() const { return user_data_; }
  void SetUserData(const std::string& data) { user_data_ = data; }

  virtual bool IsVisible() const { return visible_; }
  virtual void SetVisible(bool visible = true);
  bool IsEnabled() const { return enabled_; }
  virtual void SetEnabled(bool enabled = true);
  bool IsMouseEnabled() const { return mouse_enabled_; }
  void SetMouseEnabled(bool on) { mouse_enabled_ = on; }
  bool IsFocused() const;
  virtual void SetFocus();

  virtual RECT GetPos() const { return pos_; }
  virtual void SetPos(RECT rc, bool need_invalidate = true);
  int GetFixedWidth() const { return fixed_width_; }
  int GetFixedHeight() const { return fixed_height_; }
  void SetFixedWidth(int cx);
  void SetFixedHeight(int cy);
  const RECT& GetPadding() const { return padding_; }
  bool IsFloat() const { return float_; }
  const RECT& GetFloatPos() const { return float_pos_; }

  ARGB GetBkColor() const { return bk_color_; }
  void SetBkColor(ARGB c) { bk_color_ = c; Invalidate(); }
  ARGB GetTextColor() const { return text_color_; }
  void SetTextColor(ARGB c) { text_color_ = c; Invalidate(); }

  CPaintManagerUI* GetManager() const { return manager_; }
  CControlUI* GetParent() const { return parent_; }
  virtual void SetManager(CPaintManagerUI* manager, CControlUI* parent, bool init = true);

  // Depth-first search, children first for containers: the first control accepted.
  virtual CControlUI* FindControl(const std::function<bool(CControlUI*)>& accept);
  // The topmost visible, mouse-enabled control under the point.
  virtual CControlUI* FindControlAt(POINT pt);

  virtual void DoEvent(TEventUI& event);
  virtual void DoPaint(CRenderCanvas& canvas);
  // Painted after the whole tree (drop-down lists over other controls).
  virtual void DoPostPaint(CRenderCanvas&) {}
  // "Clicks" the control (buttons, options, items); false when it does not react.
  virtual bool Activate();

  virtual void SetAttribute(const std::string& name, const std::string& value);
  // An attribute list in the layout syntax: name="value" name2="value2".
  void ApplyAttributeList(const std::string& list);

  void Invalidate();
  void NeedUpdate();
  void NeedParentUpdate();

  static ARGB ParseColor(const std::string& text);
  static RECT ParseRect(const std::string& text);

 protected:
  void PaintBackground(CRenderCanvas& canvas, ARGB color);
  void PaintBorder(CRenderCanvas& canvas);
  void PaintLabelText(CRenderCanvas& canvas, ARGB color);

  CPaintManagerUI* manager_ = nullptr;
  CControlUI* parent_ = nullptr;
  std::string name_;
  std::string text_;
  std::string tooltip_;
  std::string user_data_;
  uintptr_t tag_ = 0;
  bool visible_ = true;
  bool enabled_ = true;
  bool mouse_enabled_ = true;
  bool float_ = false;
  RECT float_pos_;
  RECT pos_;
  RECT padding_;
  RECT text_padding_;
  int fixed_width_ = 0;
  int fixed_height_ = 0;
  ARGB bk_color_ = 0;
  ARGB border_color_ = 0;
  int border_size_ = 0;
  ARGB text_color_ = 0xFF000000u;
  ARGB disabled_text_color_ = 0xFF808080u;
  int font_size_ = 14;
  UINT text_align_ = DT_LEFT | DT_VCENTER;
};

}  // namespace DuiLib
