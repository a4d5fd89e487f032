// Containers: plain container, vertical and horizontal layouts, tab layout.
#pragma once

#include <memory>
#include <vector>

#include "duilib/UIControl.h"

namespace DuiLib {

class CContainerUI : public CControlUI {
 public:
  ~CContainerUI() override;
  std::string GetClass() const override { return "Container"; }

  int GetCount() const { return static_cast<int>(items_.size()); }
  CControlUI* GetItemAt(int index) const;
  int GetItemIndex(CControlUI* control) const;
  virtual bool Add(CControlUI* control);  // takes ownership
  virtual bool AddAt(CControlUI* control, int index);
  virtual bool Remove(CControlUI* control);  // deletes it
  virtual void RemoveAll();

  void SetManager(CPaintManagerUI* manager, CControlUI* parent, bool init = true) override;
  CControlUI* FindControl(const std::function<bool(CControlUI*)>& accept) override;
  CControlUI* FindControlAt(POINT pt) override;
  void SetPos(RECT rc, bool need_invalidate = true) override;
  void DoPaint(CRenderCanvas& canvas) override;
  void SetAttribute(const std::string& name, const std::string& value) override;

 protected:
  // The rectangle left for the children (position less the inset).
  RECT ContentRect() const;
  void PlaceFloat(CControlUI* child, const RECT& content);
  // Stacks the children top to bottom (vertical) or left to right: fixed sizes first, what
  // is left is shared by the children without one.
  void LayOutInLine(bool vertical);
  std::vector<std::unique_ptr<CControlUI>> items_;
  RECT inset_;
  int child_padding_ = 0;
};

class CVerticalLayoutUI : public CContainerUI {
 public:
  std::string GetClass() const override { return "VerticalLayout"; }
  void SetPos(RECT rc, bool need_invalidate = true) override;
};

class CHorizontalLayoutUI : public CContainerUI {
 public:
  std::string GetClass() const override { return "HorizontalLayout"; }
  void SetPos(RECT rc, bool need_invalidate = true) override;
};

class CTabLayoutUI : public CContainerUI {
 public:
  std::string GetClass() const override { return "TabLayout"; }
  bool Add(CControlUI* control) override;
  bool AddAt(CControlUI* control, int index) override;
  bool Remove(CControlUI* control) override;
  void RemoveAll() override;
  int GetCurSel() const { return cur_sel_; }
  // Shows page `index` and hides the others; false for an index out of range.
  virtual bool SelectItem(int index);
  void SetPos(RECT rc, bool need_invalidate = true) override;
  void SetAttribute(const std::string& name, const std::string& value) override;

 private:
  int cur_sel_ = -1;
};

}  // namespace DuiLib
