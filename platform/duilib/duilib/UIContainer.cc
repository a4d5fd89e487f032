/*
 * Holds child controls, owns them and gives them their rectangles. A layout pass starts with
 * SetPos on a container, which stores its own rectangle and then calls SetPos on its visible
 * children, so nested containers lay themselves out on the way down. Painting, searching and
 * attaching to a manager walk the same tree. Changing the set of children only asks for an update
 * through NeedUpdate; it does not place anything itself. The tab layout adds a selected index that
 * must follow each insertion and removal.
 */
#include "duilib/UIContainer.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "duilib/UIManager.h"

namespace DuiLib {

CContainerUI::~CContainerUI() { items_.clear(); }

CControlUI* CContainerUI::GetItemAt(int index) const {
  if (index < 0 || index >= GetCount()) return nullptr;
  return items_[static_cast<size_t>(index)].get();
}

int CContainerUI::GetItemIndex(CControlUI* control) const {
  for (size_t i = 0; i < items_.size(); ++i)
    if (items_[i].get() == control) return static_cast<int>(i);
  return -1;
}

bool CContainerUI::Add(CControlUI* control) { return AddAt(control, GetCount()); }

bool CContainerUI::AddAt(CControlUI* control, int index) {
  // An index equal to the count appends. Ownership passes only on success; when false is returned
  // the caller still owns the control.
  if (!control || index < 0 || index > GetCount()) return false;
  control->SetManager(manager_, this, true);
  items_.insert(items_.begin() + index, std::unique_ptr<CControlUI>(control));
  NeedUpdate();
  return true;
}

bool CContainerUI::Remove(CControlUI* control) {
  int index = GetItemIndex(control);
  if (index < 0) return false;
  // Erasing the unique_ptr destroys the control, so the caller's pointer is dangling after a true
  // result.
  items_.erase(items_.begin() + index);
  NeedUpdate();
  return true;
}

void CContainerUI::RemoveAll() {
  items_.clear();
  NeedUpdate();
}

void CContainerUI::SetManager(CPaintManagerUI* manager, CControlUI* parent, bool init) {
  CControlUI::SetManager(manager, parent, init);
  // Children get this container as their parent, not the parent passed in, and containers among
  // them pass the manager further down.
  for (auto& item : items_) item->SetManager(manager, this, init);
}

CControlUI* CContainerUI::FindControl(const std::function<bool(CControlUI*)>& accept) {
  // Tests a control before its children and stops at the first match. A callback that returns
  // false throughout visits the whole subtree.
  if (accept(this)) return this;
  for (auto& item : items_)
    if (CControlUI* found = item->FindControl(accept)) return found;
  return nullptr;
}

CControlUI* CContainerUI::FindControlAt(POINT pt) {
  if (!visible_ || !pos_.Contains(pt)) return nullptr;
  // Later children lie above earlier ones.
  for (auto it = items_.rbegin(); it != items_.rend(); ++it)
    if (CControlUI* found = (*it)->FindControlAt(pt)) return found;
  // The container itself is hit only if it has a background colour. A transparent one returns
  // null, so the search can go on to a sibling lying beneath it. Its mouse flag does not keep the
  // children from being found.
  return mouse_enabled_ && bk_color_ ? this : nullptr;
}

RECT CContainerUI::ContentRect() const {
  return {pos_.left + inset_.left, pos_.top + inset_.top, pos_.right - inset_.right, pos_.bottom - inset_.bottom};
}

void CContainerUI::PlaceFloat(CControlUI* child, const RECT& content) {
  // The float rectangle is relative to the content area: with content.left at 10, a float from 5
  // to 45 lands at 15 to 55.
  const RECT& f = child->GetFloatPos();
  child->SetPos({content.left + f.left, content.top + f.top, content.left + f.right, content.top + f.bottom}, false);
}

void CContainerUI::SetPos(RECT rc, bool need_invalidate) {
  // The own position must be stored first, because ContentRect is computed from pos_. Each child
  // then gets the whole content area less its padding, or its fixed size from the top left, so
  // children may overlap. Hidden ones keep their old rectangle.
  CControlUI::SetPos(rc, need_invalidate);
  RECT content = ContentRect();
  for (auto& item : items_) {
    if (!item->IsVisible()) continue;
    if (item->IsFloat()) {
      PlaceFloat(item.get(), content);
      continue;
    }
    const RECT& pad = item->GetPadding();
    RECT r = {content.left + pad.left, content.top + pad.top, content.right - pad.right,
              content.bottom - pad.bottom};
    if (item->GetFixedWidth() > 0) r.right = r.left + item->GetFixedWidth();
    if (item->GetFixedHeight() > 0) r.bottom = r.top + item->GetFixedHeight();
    item->SetPos(r, false);
  }
}

void CContainerUI::DoPaint(CRenderCanvas& canvas) {
  CControlUI::DoPaint(canvas);
  // Children are clipped to this control, and the former clip is put back afterwards for whatever
  // the parent paints next.
  RECT previous = canvas.SetClip(pos_);
  for (auto& item : items_)
    if (item->IsVisible() && !item->GetPos().IsEmpty()) item->DoPaint(canvas);
  canvas.RestoreClip(previous);
}

void CContainerUI::SetAttribute(const std::string& name, const std::string& value) {
  if (name == "inset") inset_ = ParseRect(value);
  else if (name == "childpadding") child_padding_ = std::atoi(value.c_str());
  else CControlUI::SetAttribute(name, value);
}

void CContainerUI::LayOutInLine(bool vertical) {
  RECT content = ContentRect();
  // Along the line: top/bottom (or left/right) paddings and fixed heights (or widths).
  auto along = [vertical](CControlUI* item) {
    const RECT& pad = item->GetPadding();
    return vertical ? std::make_pair(pad.top, pad.bottom) : std::make_pair(pad.left, pad.right);
  };
  auto fixedAlong = [vertical](CControlUI* item) {
    return vertical ? item->GetFixedHeight() : item->GetFixedWidth();
  };
  // The first pass adds up what is already spoken for: paddings, fixed sizes and the gaps between
  // items. Floating and hidden children take no part, and the second pass must skip the same ones
  // for the shares to come out right.
  int fixed = 0, flexible = 0, visible = 0;
  for (auto& item : items_) {
    if (!item->IsVisible() || item->IsFloat()) continue;
    ++visible;
    auto [before, after] = along(item.get());
    fixed += before + after;
    if (fixedAlong(item.get()) > 0) fixed += fixedAlong(item.get());
    else ++flexible;
  }
  fixed += child_padding_ * std::max(0, visible - 1);
  // If the fixed parts alone exceed the space, the flexible children get size 0 and the fixed ones
  // run past the edge.
  int remaining = std::max(0, (vertical ? content.Height() : content.Width()) - fixed);
  int at = vertical ? content.top : content.left;
  for (auto& item : items_) {
    if (!item->IsVisible()) continue;
    if (item->IsFloat()) {
      PlaceFloat(item.get(), content);
      continue;
    }
    auto [before, after] = along(item.get());
    int size = fixedAlong(item.get());
    if (size <= 0) {
      // Dividing what is left by the children still waiting spreads the rounding without losing a
      // pixel. With a height of 301, two gaps of 10 and one fixed child of 50, 231 remain: the
      // first flexible child gets 115, the second 116.
      size = flexible > 0 ? remaining / flexible : 0;
      remaining -= size;
      --flexible;
    }
    at += before;
    const RECT& pad = item->GetPadding();
    if (vertical) {
      int left = content.left + pad.left;
      int right = item->GetFixedWidth() > 0 ? left + item->GetFixedWidth() : content.right - pad.right;
      item->SetPos({left, at, right, at + size}, false);
    } else {
      int top = content.top + pad.top;
      int bottom = item->GetFixedHeight() > 0 ? top + item->GetFixedHeight() : content.bottom - pad.bottom;
      item->SetPos({at, top, at + size, bottom}, false);
    }
    at += size + after + child_padding_;
  }
}

void CVerticalLayoutUI::SetPos(RECT rc, bool need_invalidate) {
  // Calls the CControlUI version rather than the direct base's, which would first place the
  // children on top of one another.
  CControlUI::SetPos(rc, need_invalidate);
  LayOutInLine(true);
}

void CHorizontalLayoutUI::SetPos(RECT rc, bool need_invalidate) {
  CControlUI::SetPos(rc, need_invalidate);
  LayOutInLine(false);
}

bool CTabLayoutUI::Add(CControlUI* control) { return AddAt(control, GetCount()); }

bool CTabLayoutUI::AddAt(CControlUI* control, int index) {
  if (!CContainerUI::AddAt(control, index)) return false;
  // The first page becomes the current one. Later, a page inserted at or before the selection
  // pushes it up by one, so the same page stays current: with page 1 selected, inserting at 0
  // gives 2 and the new page is hidden. No "tabselect" is sent.
  if (cur_sel_ < 0) {
    cur_sel_ = index;
  } else if (index <= cur_sel_) {
    ++cur_sel_;
  }
  control->SetVisible(cur_sel_ == index);
  return true;
}

bool CTabLayoutUI::Remove(CControlUI* control) {
  // The index has to be read before the removal, which deletes the control.
  int index = GetItemIndex(control);
  if (!CContainerUI::Remove(control)) return false;
  if (index == cur_sel_) {
    // Resetting to -1 is needed because the replacement may have the same index, and SelectItem
    // would then return without showing it. Removing page 1 selects page 0; removing page 0
    // selects the page that moved into its place. With no pages left, SelectItem(-1) fails and the
    // selection stays -1.
    cur_sel_ = -1;
    SelectItem(GetCount() > 0 ? std::max(0, index - 1) : -1);
  } else if (index < cur_sel_) {
    --cur_sel_;
  }
  return true;
}

void CTabLayoutUI::RemoveAll() {
  cur_sel_ = -1;
  CContainerUI::RemoveAll();
}

bool CTabLayoutUI::SelectItem(int index) {
  if (index < 0 || index >= GetCount()) return false;
  if (index == cur_sel_) return true;
  int old = cur_sel_;
  cur_sel_ = index;
  for (int i = 0; i < GetCount(); ++i) GetItemAt(i)->SetVisible(i == index);
  NeedUpdate();
  // Sent once the pages have been switched, with the new index first and the former one second;
  // the former is -1 after the current page was removed.
  if (manager_) manager_->SendNotify(this, "tabselect", static_cast<WPARAM>(index), old);
  return true;
}

void CTabLayoutUI::SetPos(RECT rc, bool need_invalidate) { CContainerUI::SetPos(rc, need_invalidate); }

void CTabLayoutUI::SetAttribute(const std::string& name, const std::string& value) {
  // Has an effect only if the page has already been added; an index out of range is ignored.
  if (name == "selectedid") SelectItem(std::atoi(value.c_str()));
  else CContainerUI::SetAttribute(name, value);
}

}  // namespace DuiLib
