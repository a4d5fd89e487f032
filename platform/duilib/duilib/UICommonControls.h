// Leaf controls: label and text, button, option, edit, progress and slider.
#pragma once

#include "duilib/UIControl.h"

namespace DuiLib {

class CLabelUI : public CControlUI {
 public:
  std::string GetClass() const override { return "Label"; }
  void DoPaint(CRenderCanvas& canvas) override;
};

class CTextUI : public CLabelUI {
 public:
  std::string GetClass() const override { return "Text"; }
  // Several lines ("\r\n" or "\n" between them) from the top; a single line as a label.
  void DoPaint(CRenderCanvas& canvas) override;
};

class CButtonUI : public CLabelUI {
 public:
  CButtonUI();
  std::string GetClass() const override { return "Button"; }
  void DoEvent(TEventUI& event) override;
  void DoPaint(CRenderCanvas& canvas) override;
  bool Activate() override;  // sends "click"
  void SetAttribute(const std::string& name, const std::string& value) override;

 protected:
  bool hot_ = false;
  bool pushed_ = false;
  ARGB hot_bk_color_ = 0;
  ARGB pushed_bk_color_ = 0;
};

class COptionUI : public CButtonUI {
 public:
  ~COptionUI() override;
  std::string GetClass() const override { return "Option"; }
  bool IsSelected() const { return selected_; }
  // Selecting an option of a group clears the group's other options; sends
  // "selectchanged" when the state changes.
  virtual void Selected(bool selected, bool send_notify = true);
  const std::string& GetGroup() const { return group_; }
  bool Activate() override;
  void DoPaint(CRenderCanvas& canvas) override;
  void SetAttribute(const std::string& name, const std::string& value) override;

 private:
  bool selected_ = false;
  std::string group_;
  ARGB selected_bk_color_ = 0;
};

class CEditUI : public CLabelUI {
 public:
  CEditUI();
  std::string GetClass() const override { return "Edit"; }
  void DoEvent(TEventUI& event) override;
  void DoPaint(CRenderCanvas& canvas) override;
  void SetAttribute(const std::string& name, const std::string& value) override;
  void SetText(const std::string& text) override;
  void SetMaxChar(int max) { max_char_ = max; }
  bool IsReadOnly() const { return read_only_; }
  // Ctrl+A selects the whole text: what is typed next replaces it, Backspace or Delete
  // clears it, any other key leaves it unselected.
  bool IsAllSelected() const { return all_selected_; }

 private:
  int max_char_ = 255;
  bool read_only_ = false;
  bool all_selected_ = false;
};

class CProgressUI : public CLabelUI {
 public:
  std::string GetClass() const override { return "Progress"; }
  int GetMinValue() const { return min_; }
  int GetMaxValue() const { return max_; }
  void SetMinValue(int v);
  void SetMaxValue(int v);
  int GetValue() const { return value_; }
  virtual void SetValue(int v);  // clamped to the range
  void DoPaint(CRenderCanvas& canvas) override;
  void SetAttribute(const std::string& name, const std::string& value) override;

 protected:
  int min_ = 0;
  int max_ = 100;
  int value_ = 0;
  ARGB fore_color_ = 0xFF3C8CE6u;
};

class CSliderUI : public CProgressUI {
 public:
  std::string GetClass() const override { return "Slider"; }
  // A click or drag sets the value from the mouse position and sends "valuechanged".
  void DoEvent(TEventUI& event) override;
  void DoPaint(CRenderCanvas& canvas) override;
  // While the user drags the thumb, the owner leaves the value alone.
  bool IsDragging() const { return dragging_; }

 private:
  void SetValueFromPoint(POINT pt);
  bool dragging_ = false;
};

}  // namespace DuiLib
