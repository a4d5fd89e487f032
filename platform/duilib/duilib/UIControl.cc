/*
 * Keeps the state shared by the controls and supplies their default behaviour for events, hit
 * testing, painting and attributes. Setters store a value and then ask the manager for a repaint
 * (Invalidate) or a new layout (NeedUpdate); both do nothing until SetManager has attached the
 * control. Attribute text goes from ApplyAttributeList to the virtual SetAttribute, where derived
 * classes pick out their own names first, and from there to the setters or fields.
 */
#include "duilib/UIControl.h"

#include <cstdlib>
#include <cstring>

#include "duilib/UIManager.h"

namespace DuiLib {

CControlUI::CControlUI() = default;

CControlUI::~CControlUI() {
  // The manager is called during destruction, so it must still be alive whenever an attached
  // control is deleted.
  if (manager_) manager_->ReapObjects(this);
}

void CControlUI::SetText(const std::string& text) {
  if (text_ == text) return;
  text_ = text;
  Invalidate();
}

void CControlUI::SetVisible(bool visible) {
  if (visible_ == visible) return;
  visible_ = visible;
  // Hiding makes the same call to the manager as destruction does. A new layout follows because
  // containers leave hidden children out of their calculations.
  if (!visible && manager_) manager_->ReapObjects(this);
  NeedParentUpdate();
}

void CControlUI::SetEnabled(bool enabled) {
  enabled_ = enabled;
  Invalidate();
}

bool CControlUI::IsFocused() const { return manager_ && manager_->GetFocus() == this; }

void CControlUI::SetFocus() {
  if (manager_) manager_->SetFocus(this);
}

void CControlUI::SetPos(RECT rc, bool need_invalidate) {
  // An inverted rectangle collapses to zero size at its left or top edge, so later code can rely
  // on widths and heights not being negative.
  if (rc.right < rc.left) rc.right = rc.left;
  if (rc.bottom < rc.top) rc.bottom = rc.top;
  // The old area must be invalidated before pos_ changes, since Invalidate works from pos_.
  // Containers pass false for their children.
  if (need_invalidate && rc != pos_) Invalidate();  // where it was
  pos_ = rc;
  if (need_invalidate) Invalidate();
}

void CControlUI::SetFixedWidth(int cx) {
  // Zero means no fixed width: the layouts then size the control themselves. Negative input is
  // treated the same way.
  fixed_width_ = cx < 0 ? 0 : cx;
  NeedParentUpdate();
}

void CControlUI::SetFixedHeight(int cy) {
  fixed_height_ = cy < 0 ? 0 : cy;
  NeedParentUpdate();
}

void CControlUI::SetManager(CPaintManagerUI* manager, CControlUI* parent, bool) {
  manager_ = manager;
  parent_ = parent;
}

CControlUI* CControlUI::FindControl(const std::function<bool(CControlUI*)>& accept) {
  return accept(this) ? this : nullptr;
}

CControlUI* CControlUI::FindControlAt(POINT pt) {
  if (!visible_ || !mouse_enabled_ || !pos_.Contains(pt)) return nullptr;
  return this;
}

void CControlUI::DoEvent(TEventUI& event) {
  // A timer event becomes a "timer" notification carrying the event's wParam.
  if (event.Type == UIEVENT_TIMER && manager_) manager_->SendNotify(this, "timer", event.wParam);
  // Key events climb from parent to parent until a class handles them without calling its base.
  // Mouse events are not passed on.
  if ((event.Type == UIEVENT_CHAR || event.Type == UIEVENT_KEYDOWN || event.Type == UIEVENT_KEYUP) && parent_)
    parent_->DoEvent(event);
}

void CControlUI::DoPaint(CRenderCanvas& canvas) {
  PaintBackground(canvas, bk_color_);
  PaintBorder(canvas);
}

bool CControlUI::Activate() { return visible_ && enabled_; }

void CControlUI::Invalidate() {
  if (manager_) manager_->Invalidate(pos_);
}

void CControlUI::NeedUpdate() {
  if (manager_) manager_->NeedUpdate();
}

void CControlUI::NeedParentUpdate() { NeedUpdate(); }

void CControlUI::PaintBackground(CRenderCanvas& canvas, ARGB color) { canvas.FillRect(pos_, color); }

void CControlUI::PaintBorder(CRenderCanvas& canvas) {
  if (border_size_ > 0) canvas.DrawRect(pos_, border_size_, border_color_);
}

void CControlUI::PaintLabelText(CRenderCanvas& canvas, ARGB color) {
  RECT rc = {pos_.left + text_padding_.left, pos_.top + text_padding_.top, pos_.right - text_padding_.right,
             pos_.bottom - text_padding_.bottom};
  // A disabled control ignores the colour passed in and uses its disabled text colour.
  canvas.DrawText(rc, GetText(), enabled_ ? color : disabled_text_color_, font_size_, text_align_);
}

ARGB CControlUI::ParseColor(const std::string& text) {
  const char* p = text.c_str();
  while (*p == '#' || *p == ' ') ++p;
  // Up to six digits are taken as a colour without alpha and made opaque: "#3C8CE6" becomes
  // 0xFF3C8CE6. With eight digits the first two are the alpha and are kept.
  size_t digits = std::strlen(p);
  ARGB v = static_cast<ARGB>(std::strtoul(p, nullptr, 16));
  return digits <= 6 ? (v | 0xFF000000u) : v;
}

RECT CControlUI::ParseRect(const std::string& text) {
  // Numbers that are missing or unreadable stay 0, so "4" gives {4, 0, 0, 0} and is not repeated
  // for the other sides.
  int v[4] = {0, 0, 0, 0};
  const char* p = text.c_str();
  for (int i = 0; i < 4 && *p; ++i) {
    char* end = nullptr;
    v[i] = static_cast<int>(std::strtol(p, &end, 10));
    if (end == p) break;
    p = end;
    while (*p == ',' || *p == ' ') ++p;
  }
  return {v[0], v[1], v[2], v[3]};
}

void CControlUI::SetAttribute(const std::string& name, const std::string& value) {
  auto flag = [&value] { return value == "true" || value == "1"; };
  if (name == "name") name_ = value;
  else if (name == "text") SetText(value);
  else if (name == "tooltip") tooltip_ = value;
  else if (name == "userdata") user_data_ = value;
  else if (name == "tag") tag_ = static_cast<uintptr_t>(std::strtoll(value.c_str(), nullptr, 10));
  else if (name == "visible") SetVisible(flag());
  else if (name == "enabled") SetEnabled(flag());
  else if (name == "mouse") mouse_enabled_ = flag();
  else if (name == "width") SetFixedWidth(std::atoi(value.c_str()));
  else if (name == "height") SetFixedHeight(std::atoi(value.c_str()));
  else if (name == "padding") padding_ = ParseRect(value);
  else if (name == "textpadding") text_padding_ = ParseRect(value);
  else if (name == "float") float_ = flag();
  else if (name == "pos") {
    // "left,top,right,bottom" in the parent: the size, and the place when float="true".
    float_pos_ = ParseRect(value);
    // For "10,20,110,50" the fixed size becomes 100 by 30. A control that does not float takes
    // only this size, and its layout decides the place.
    fixed_width_ = float_pos_.Width();
    fixed_height_ = float_pos_.Height();
  } else if (name == "bkcolor") bk_color_ = ParseColor(value);
  else if (name == "bordercolor") border_color_ = ParseColor(value);
  else if (name == "bordersize") border_size_ = std::atoi(value.c_str());
  else if (name == "textcolor") text_color_ = ParseColor(value);
  else if (name == "disabledtextcolor") disabled_text_color_ = ParseColor(value);
  else if (name == "font" || name == "fontsize") font_size_ = std::max(1, std::atoi(value.c_str()));
  else if (name == "align") {
    // Both flags are cleared first so that alignments do not add up; any value other than "center"
    // or "right" thus means left.
    text_align_ = (text_align_ & ~(DT_CENTER | DT_RIGHT));
    if (value == "center") text_align_ |= DT_CENTER;
    else if (value == "right") text_align_ |= DT_RIGHT;
  } else if (name == "valign") {
    text_align_ = (text_align_ & ~(DT_VCENTER | DT_TOP));
    text_align_ |= value == "top" ? DT_TOP : DT_VCENTER;
  }
  // Other attributes (images, cursors ...) have no meaning here and are ignored.
  Invalidate();
}

// Reads name="value" pairs and applies them in written order, which matters where one attribute
// depends on another. A value ends at the next double quote and there is no escape for one. At the
// first incomplete pair the parsing stops, and what was applied before it stays in force.
void CControlUI::ApplyAttributeList(const std::string& list) {
  size_t i = 0;
  while (i < list.size()) {
    while (i < list.size() && (list[i] == ' ' || list[i] == '\t' || list[i] == '\n')) ++i;
    size_t eq = list.find('=', i);
    if (eq == std::string::npos) return;
    std::string name = list.substr(i, eq - i);
    while (!name.empty() && name.back() == ' ') name.pop_back();
    size_t open = list.find('"', eq);
    if (open == std::string::npos) return;
    size_t close = list.find('"', open + 1);
    if (close == std::string::npos) return;
    SetAttribute(name, list.substr(open + 1, close - open - 1));
    i = close + 1;
  }
}

}  // namespace DuiLib
