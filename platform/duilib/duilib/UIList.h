// Lists and combo boxes with text items that carry user data; choosing an item
// sends "itemselect" from the list (or combo).
#pragma once

#include "duilib/UICommonControls.h"
#include "duilib/UIContainer.h"

namespace DuiLib {

class CListLabelElementUI : public CLabelUI {
 public:
  std::string GetClass() const override { return "ListLabelElement"; }
  bool Activate() override;  // selects the item in its list
  void DoEvent(TEventUI& event) override;
  void DoPaint(CRenderCanvas& canvas) override;
  bool IsSelected() const { return selected_; }
  void SetSelectedState(bool on) { selected_ = on; Invalidate(); }

 private:
  bool selected_ = false;
};

// Shared by CListUI and CComboUI: the selection over the items of a container.
class IListOwnerUI {
 public:
  virtual ~IListOwnerUI() = default;
  virtual bool SelectItem(int index, bool send_notify = true) = 0;
  virtual int GetCurSel() const = 0;
};

class CListUI : public CVerticalLayoutUI, public IListOwnerUI {
 public:
  std::string GetClass() const override { return "List"; }
  bool SelectItem(int index, bool send_notify = true) override;
  int GetCurSel() const override { return cur_sel_; }
  void SetPos(RECT rc, bool need_invalidate = true) override;

 protected:
  int cur_sel_ = -1;
};

// A one-line box showing the chosen item; a click opens the item list below it, or
// above it when the window ends too soon below (inside the same window), a click on
// an item chooses it.
class CComboUI : public CContainerUI, public IListOwnerUI {
 public:
  std::string GetClass() const override { return "Combo"; }
  bool SelectItem(int index, bool send_notify = true) override;
  int GetCurSel() const override { return cur_sel_; }
  std::string GetText() const override;
  bool IsDropped() const { return dropped_; }
  void SetDropped(bool on);
  void SetPos(RECT rc, bool need_invalidate = true) override;
  void DoEvent(TEventUI& event) override;
  void DoPaint(CRenderCanvas& canvas) override;
  void DoPostPaint(CRenderCanvas& canvas) override;
  CControlUI* FindControlAt(POINT pt) override;

 private:
  int cur_sel_ = -1;
  bool dropped_ = false;
  int item_height_ = 24;
};

}  // namespace DuiLib
