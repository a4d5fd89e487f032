/*
 * Turns mouse, key and character events into control state and paints that state. DoEvent changes
 * a few fields and calls Invalidate; DoPaint later reads those fields, so the two meet only in the
 * members. User actions are reported to the owner as named notifications through manager_, which
 * is checked before each use so that a control also works before it is attached. The classes build
 * on one another: a slider is a progress bar with a thumb, an option is a button with a lasting
 * state, and events or attributes that a class does not handle go up to its base.
 */
#include "duilib/UICommonControls.h"

#include <algorithm>
#include <cstdlib>

#include "duilib/UIContainer.h"
#include "duilib/UIManager.h"

namespace DuiLib {

void CLabelUI::DoPaint(CRenderCanvas& canvas) {
  CControlUI::DoPaint(canvas);
  PaintLabelText(canvas, text_color_);
}

// Text without a newline takes the label path and so keeps its vertical alignment. With newlines
// the lines are stacked from the top, each font_size_ + 4 high, which makes 18 pixels for a font
// size of 14, and only the horizontal alignment flags are kept.
void CTextUI::DoPaint(CRenderCanvas& canvas) {
  const std::string text = GetText();
  if (text.find('\n') == std::string::npos) return CLabelUI::DoPaint(canvas);
  CControlUI::DoPaint(canvas);
  RECT line = {pos_.left + text_padding_.left, pos_.top + text_padding_.top, pos_.right - text_padding_.right,
               pos_.top + text_padding_.top + font_size_ + 4};
  const ARGB color = enabled_ ? text_color_ : disabled_text_color_;
  size_t start = 0;
  // The test is <= so that text ending in a newline still gets its last, empty line. For "a\nb"
  // start goes 0, 2, 4, and 4 is past the size of 3, which ends the loop. Lines that would begin
  // below the padded bottom are not drawn.
  while (start <= text.size() && line.top < pos_.bottom - text_padding_.bottom) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string part = text.substr(start, end - start);
    if (!part.empty() && part.back() == '\r') part.pop_back();
    canvas.DrawText(line, part, color, font_size_, (text_align_ & (DT_CENTER | DT_RIGHT)) | DT_TOP);
    line.top = line.bottom;
    line.bottom += font_size_ + 4;
    start = end + 1;
  }
}

CButtonUI::CButtonUI() { text_align_ = DT_CENTER | DT_VCENTER; }

void CButtonUI::DoEvent(TEventUI& event) {
  switch (event.Type) {
    case UIEVENT_MOUSEENTER:
      hot_ = true;
      Invalidate();
      return;
    case UIEVENT_MOUSELEAVE:
      hot_ = false;
      pushed_ = false;
      Invalidate();
      return;
    case UIEVENT_BUTTONDOWN:
      if (enabled_) pushed_ = true;
      Invalidate();
      return;
    case UIEVENT_BUTTONUP: {
      // The pressed state is copied and cleared before Activate, so click handlers already see the
      // button released. A click needs the press to have begun here and the release to fall inside
      // pos_; a mouse-leave in between clears pushed_ and cancels it.
      bool was_pushed = pushed_;
      pushed_ = false;
      Invalidate();
      if (was_pushed && pos_.Contains(event.ptMouse)) Activate();
      return;
    }
    default:
      CLabelUI::DoEvent(event);
  }
}

void CButtonUI::DoPaint(CRenderCanvas& canvas) {
  // A colour of 0 counts as not set and falls through to the next choice: pushed, then hot, then
  // the plain background. A pressed button without a pushed colour therefore still shows its hot
  // colour.
  ARGB bk = pushed_ && pushed_bk_color_ ? pushed_bk_color_ : hot_ && hot_bk_color_ ? hot_bk_color_ : bk_color_;
  PaintBackground(canvas, bk);
  PaintBorder(canvas);
  PaintLabelText(canvas, text_color_);
}

// The base call only tests that the control is visible and enabled; a false result stops the click
// from being sent.
bool CButtonUI::Activate() {
  if (!CControlUI::Activate()) return false;
  if (manager_) manager_->SendNotify(this, "click");
  return true;
}

void CButtonUI::SetAttribute(const std::string& name, const std::string& value) {
  if (name == "hotbkcolor") hot_bk_color_ = ParseColor(value);
  else if (name == "pushedbkcolor") pushed_bk_color_ = ParseColor(value);
  else CLabelUI::SetAttribute(name, value);
}

COptionUI::~COptionUI() = default;

void COptionUI::Selected(bool selected, bool send_notify) {
  // The early return makes repeated calls silent. It also keeps the group clearing below from
  // sending notifications for options that were already off.
  if (selected_ == selected) return;
  selected_ = selected;
  if (selected_ && !group_.empty() && parent_) {
    // Clear the other options of the same group inside the window.
    if (CControlUI* root = manager_ ? manager_->GetRoot() : nullptr) {
      // FindControl serves as a plain tree walk here: the callback returns false each time, so the
      // search never stops early. The nested Selected(false, true) calls cannot start another
      // walk, because only selecting does that. Their "selectchanged" notifications go out before
      // the one for this option.
      root->FindControl([this](CControlUI* c) {
        auto* option = dynamic_cast<COptionUI*>(c);
        if (option && option != this && option->group_ == group_) option->Selected(false, true);
        return false;
      });
    }
  }
  Invalidate();
  if (send_notify && manager_) manager_->SendNotify(this, "selectchanged");
}

bool COptionUI::Activate() {
  if (!CControlUI::Activate()) return false;
  // A grouped option can only be switched on by a click, never off, as with radio buttons; one
  // without a group toggles. Clicking the option already selected changes nothing, yet "click" is
  // still sent.
  if (!group_.empty()) Selected(true);
  else Selected(!selected_);
  if (manager_) manager_->SendNotify(this, "click");
  return true;
}

void COptionUI::DoPaint(CRenderCanvas& canvas) {
  if (selected_ && selected_bk_color_) {
    PaintBackground(canvas, selected_bk_color_);
    PaintBorder(canvas);
    PaintLabelText(canvas, text_color_);
    return;
  }
  CButtonUI::DoPaint(canvas);
}

void COptionUI::SetAttribute(const std::string& name, const std::string& value) {
  // The "selected" attribute writes the field directly, so unlike Selected() it neither clears the
  // rest of the group nor sends "selectchanged".
  if (name == "group") group_ = value;
  else if (name == "selected") selected_ = value == "true" || value == "1";
  else if (name == "selectedbkcolor") selected_bk_color_ = ParseColor(value);
  else CButtonUI::SetAttribute(name, value);
}

CEditUI::CEditUI() {
  bk_color_ = 0xFFFFFFFFu;
  border_color_ = 0xFF808080u;
  border_size_ = 1;
  text_padding_ = {4, 0, 4, 0};
}

void CEditUI::DoEvent(TEventUI& event) {
  switch (event.Type) {
    case UIEVENT_BUTTONDOWN:
      SetFocus();
      return;
    case UIEVENT_SETFOCUS:
    case UIEVENT_KILLFOCUS:
      Invalidate();
      return;
    case UIEVENT_CHAR:
      // Codes below 0x20 are control characters, not text. Backspace and Return are handled under
      // UIEVENT_KEYDOWN instead.
      if (read_only_ || !enabled_ || event.chKey < 0x20) return;
      if (all_selected_) SetText(std::string());
      {
        // Encodes the code point as one to four UTF-8 bytes, since text_ holds UTF-8. U+00E9 takes
        // the second branch: 0xC0 | 3 and 0x80 | 0x29 give C3 A9.
        std::string utf8;
        uint32_t cp = event.chKey;
        if (cp < 0x80) {
          utf8 += static_cast<char>(cp);
        } else if (cp < 0x800) {
          utf8 += static_cast<char>(0xC0 | (cp >> 6));
          utf8 += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
          utf8 += static_cast<char>(0xE0 | (cp >> 12));
          utf8 += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
          utf8 += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
          utf8 += static_cast<char>(0xF0 | (cp >> 18));
          utf8 += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
          utf8 += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
          utf8 += static_cast<char>(0x80 | (cp & 0x3F));
        }
        // The limit is compared with the length in bytes, so a character of three UTF-8 bytes uses
        // up three of it.
        if (static_cast<int>(text_.size() + utf8.size()) > max_char_) return;
        SetText(text_ + utf8);
        if (manager_) manager_->SendNotify(this, "textchanged");
      }
      return;
    case UIEVENT_KEYDOWN:
      // Ctrl+Alt+A is left out on purpose of the test and does not select. An empty text cannot be
      // selected, so all_selected_ implies that there is something to replace.
      if (event.chKey == 'A' && (event.wKeyState & KEYSTATE_CONTROL) && !(event.wKeyState & KEYSTATE_ALT)) {
        all_selected_ = !text_.empty();
        Invalidate();
        return;
      }
      if (all_selected_ && (event.chKey == VK_BACK || event.chKey == VK_DELETE) && !read_only_) {
        SetText(std::string());
        if (manager_) manager_->SendNotify(this, "textchanged");
        return;
      }
      // Moving the caret ends the selection; a key that types keeps it for its character.
      if (all_selected_ && ((event.chKey >= VK_PRIOR && event.chKey <= VK_DOWN) || event.chKey == VK_ESCAPE)) {
        all_selected_ = false;
        Invalidate();
      }
      if (event.chKey == VK_BACK && !read_only_ && !text_.empty()) {
        // Steps back over UTF-8 continuation bytes (10xxxxxx) to the lead byte, so that a whole
        // character goes at once. With text C3 A9, cut starts at 1, moves to 0, and the text
        // becomes empty.
        size_t cut = text_.size() - 1;
        while (cut > 0 && (static_cast<unsigned char>(text_[cut]) & 0xC0) == 0x80) --cut;
        SetText(text_.substr(0, cut));
        if (manager_) manager_->SendNotify(this, "textchanged");
      } else if (event.chKey == VK_RETURN && manager_) {
        manager_->SendNotify(this, "return");
      }
      return;
    default:
      CLabelUI::DoEvent(event);
  }
}

void CEditUI::SetText(const std::string& text) {
  // Any new text ends the selection. The base returns early when the text is unchanged, so the
  // Invalidate here is what removes the selection band in that case.
  all_selected_ = false;
  CLabelUI::SetText(text);
  Invalidate();
}

void CEditUI::DoPaint(CRenderCanvas& canvas) {
  if (!all_selected_) {
    CLabelUI::DoPaint(canvas);
  } else {
    // The selected text in white on the selection's blue.
    CControlUI::DoPaint(canvas);
    RECT text = {pos_.left + text_padding_.left, pos_.top + text_padding_.top, pos_.right - text_padding_.right,
                 pos_.bottom - text_padding_.bottom};
    RECT band = text;
    // The band covers just the measured text, cut off at the padded edge, and is centred
    // vertically. For a text area from 0 to 30 and font size 14 it runs from 6 to 24.
    band.right = std::min<int>(text.right, text.left + CRenderCanvas::MeasureText(text_, font_size_));
    band.top = std::max<int>(text.top, (text.top + text.bottom - font_size_ - 4) / 2);
    band.bottom = std::min<int>(text.bottom, band.top + font_size_ + 4);
    canvas.FillRect(band, 0xFF3C8CE6u);
    PaintLabelText(canvas, 0xFFFFFFFFu);
  }
  if (IsFocused()) canvas.DrawRect(pos_, 2, 0xFF3C8CE6u);
}

void CEditUI::SetAttribute(const std::string& name, const std::string& value) {
  if (name == "maxchar") max_char_ = std::atoi(value.c_str());
  else if (name == "readonly") read_only_ = value == "true";
  else CLabelUI::SetAttribute(name, value);
}

void CProgressUI::SetMinValue(int v) {
  // Setting the value again clamps it to the new range. A limit moved past the value therefore
  // changes the value for good; widening the range later does not bring it back.
  min_ = v;
  SetValue(value_);
}

void CProgressUI::SetMaxValue(int v) {
  max_ = v;
  SetValue(value_);
}

void CProgressUI::SetValue(int v) {
  // The limits are sorted first because min_ can lie above max_ while they are being set one after
  // the other, and std::clamp requires its low bound not to exceed the high one.
  int lo = std::min(min_, max_), hi = std::max(min_, max_);
  value_ = std::clamp(v, lo, hi);
  Invalidate();
}

void CProgressUI::DoPaint(CRenderCanvas& canvas) {
  CControlUI::DoPaint(canvas);
  // An empty or reversed range draws no bar, which also avoids dividing by zero. The product is
  // taken in 64 bits so that a large range cannot overflow it: width 200 and value 25 of 0..100
  // give a bar of 50.
  if (max_ > min_) {
    RECT bar = pos_;
    bar.right = pos_.left + static_cast<int>(static_cast<int64_t>(pos_.Width()) * (value_ - min_) / (max_ - min_));
    canvas.FillRect(bar, fore_color_);
  }
  PaintLabelText(canvas, text_color_);
}

void CProgressUI::SetAttribute(const std::string& name, const std::string& value) {
  // Attributes act in the order they are given. With the default range, value="150" before
  // max="200" is clamped to 100 and stays there, so the limits belong before the value.
  if (name == "min") SetMinValue(std::atoi(value.c_str()));
  else if (name == "max") SetMaxValue(std::atoi(value.c_str()));
  else if (name == "value") SetValue(std::atoi(value.c_str()));
  else if (name == "forecolor") fore_color_ = ParseColor(value);
  else CLabelUI::SetAttribute(name, value);
}

void CSliderUI::SetValueFromPoint(POINT pt) {
  // The guard keeps the division below away from a zero width. The point is clamped to the
  // control, so dragging beyond an end gives that end's value. At 51 pixels into a width of 200, a
  // range of 0..100 gives 25.
  if (pos_.Width() <= 0 || max_ <= min_) return;
  int x = std::clamp(pt.x, pos_.left, pos_.right);
  int v = min_ + static_cast<int>(static_cast<int64_t>(x - pos_.left) * (max_ - min_) / pos_.Width());
  // Small movements within one step are dropped here, so "valuechanged" means a real change.
  // SetValue itself sends nothing, which lets the owner set the value without hearing its own
  // update.
  if (v == value_) return;
  SetValue(v);
  if (manager_) manager_->SendNotify(this, "valuechanged");
}

void CSliderUI::DoEvent(TEventUI& event) {
  if (!enabled_) return CProgressUI::DoEvent(event);
  switch (event.Type) {
    case UIEVENT_BUTTONDOWN:
      dragging_ = true;
      SetValueFromPoint(event.ptMouse);
      return;
    case UIEVENT_MOUSEMOVE:
      if (dragging_) SetValueFromPoint(event.ptMouse);
      return;
    case UIEVENT_BUTTONUP:
      if (dragging_) SetValueFromPoint(event.ptMouse);
      dragging_ = false;
      return;
    default:
      CProgressUI::DoEvent(event);
  }
}

void CSliderUI::DoPaint(CRenderCanvas& canvas) {
  CProgressUI::DoPaint(canvas);
  if (max_ > min_) {
    // The thumb is centred on the end of the bar and is 6 pixels wide, so at either limit it
    // reaches 3 pixels beyond pos_.
    int x = pos_.left + static_cast<int>(static_cast<int64_t>(pos_.Width()) * (value_ - min_) / (max_ - min_));
    canvas.FillRect({x - 3, pos_.top, x + 3, pos_.bottom}, 0xFF404040u);
  }
}

}  // namespace DuiLib
