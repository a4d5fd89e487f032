#include "duilib/UIList.h"

#include "duilib/UIManager.h"

#include <algorithm>

namespace DuiLib {

bool CListLabelElementUI::Activate() {
  if (!CControlUI::Activate()) return false;
  auto* owner = dynamic_cast<IListOwnerUI*>(parent_);
  auto* container = dynamic_cast<CContainerUI*>(parent_);
  if (owner && container) owner->SelectItem(container->GetItemIndex(this), true);
  return true;
}

void CListLabelElementUI::DoEvent(TEventUI& event) {
  if (event.Type == UIEVENT_BUTTONUP && pos_.Contains(event.ptMouse)) {
    Activate();
    return;
  }
  CLabelUI::DoEvent(event);
}

void CListLabelElementUI::DoPaint(CRenderCanvas& canvas) {
  PaintBackground(canvas, selected_ ? 0xFFB8D4F0u : bk_color_);
  PaintBorder(canvas);
  PaintLabelText(canvas, text_color_);
}

bool CListUI::SelectItem(int index, bool send_notify) {
  if (index < -1 || index >= GetCount()) return false;
  if (index == cur_sel_) return true;
  int old = cur_sel_;
  cur_sel_ = index;
  for (int i = 0; i < GetCount(); ++i)
    if (auto* item = dynamic_cast<CListLabelElementUI*>(GetItemAt(i))) item->SetSelectedState(i == index);
  if (send_notify && manager_) manager_->SendNotify(this, "itemselect", static_cast<WPARAM>(index), old);
  return true;
}

void CListUI::SetPos(RECT rc, bool need_invalidate) {
  // Items without a height get one line each, from the top.
  for (auto& item : items_)
    if (item->GetFixedHeight() <= 0) item->SetFixedHeight(24);
  CVerticalLayoutUI::SetPos(rc, need_invalidate);
}

bool CComboUI::SelectItem(int index, bool send_notify) {
  if (index < -1 || index >= GetCount()) return false;
  SetDropped(false);
  if (index == cur_sel_) return true;
  int old = cur_sel_;
  cur_sel_ = index;
  for (int i = 0; i < GetCount(); ++i)
    if (auto* item = dynamic_cast<CListLabelElementUI*>(GetItemAt(i))) item->SetSelectedState(i == index);
  Invalidate();
  if (send_notify && manager_) manager_->SendNotify(this, "itemselect", static_cast<WPARAM>(index), old);
  return true;
}

std::string CComboUI::GetText() const {
  CControlUI* item = GetItemAt(cur_sel_);
  return item ? item->GetText() : text_;
}

void CComboUI::SetDropped(bool on) {
  if (dropped_ == on) return;
  dropped_ = on;
  if (manager_) {
    if (on) manager_->SetPopupControl(this);
    else if (manager_->GetPopupControl() == this) manager_->SetPopupControl(nullptr);
  }
  SetPos(pos_, true);
}

void CComboUI::SetPos(RECT rc, bool need_invalidate) {
  CControlUI::SetPos(rc, need_invalidate);
  // The item list lies below the box while dropped, else nowhere. A list that the
  // window's bottom edge would cut opens above the box when it fits there better.
  int list_height = 0;
  for (auto& item : items_) list_height += item->GetFixedHeight() > 0 ? item->GetFixedHeight() : item_height_;
  int y = rc.bottom;
  if (dropped_ && manager_ && manager_->GetRoot()) {
    const RECT client = manager_->GetRoot()->GetPos();
    const int below = client.bottom - rc.bottom;
    const int above = rc.top - client.top;
    if (list_height > below && above > below) y = std::max(client.top, rc.top - list_height);
  }
  for (auto& item : items_) {
    int h = item->GetFixedHeight() > 0 ? item->GetFixedHeight() : item_height_;
    item->SetPos(dropped_ ? RECT{rc.left, y, rc.right, y + h} : RECT{}, false);
    y += h;
  }
}

void CComboUI::DoEvent(TEventUI& event) {
  if (event.Type == UIEVENT_BUTTONUP && enabled_ && pos_.Contains(event.ptMouse)) {
    SetDropped(!dropped_);
    return;
  }
  if (event.Type == UIEVENT_KILLFOCUS) SetDropped(false);
  CControlUI::DoEvent(event);
}

CControlUI* CComboUI::FindControlAt(POINT pt) {
  if (!visible_) return nullptr;
  if (dropped_)
    for (auto& item : items_)
      if (CControlUI* found = item->FindControlAt(pt)) return found;
  return pos_.Contains(pt) ? this : nullptr;
}

void CComboUI::DoPaint(CRenderCanvas& canvas) {
  PaintBackground(canvas, bk_color_ ? bk_color_ : 0xFFFFFFFFu);
  canvas.DrawRect(pos_, border_size_ > 0 ? border_size_ : 1, border_color_ ? border_color_ : 0xFF808080u);
  RECT text_rc = {pos_.left + 4, pos_.top, pos_.right - 20, pos_.bottom};
  canvas.DrawText(text_rc, GetText(), text_color_, font_size_, DT_LEFT | DT_VCENTER);
  canvas.DrawText({pos_.right - 20, pos_.top, pos_.right, pos_.bottom}, "v", text_color_, font_size_,
                  DT_CENTER | DT_VCENTER);
}

void CComboUI::DoPostPaint(CRenderCanvas& canvas) {
  if (!dropped_) return;
  for (auto& item : items_) {
    canvas.FillRect(item->GetPos(), 0xFFFFFFFFu);
    item->DoPaint(canvas);
  }
}

}  // namespace DuiLib
