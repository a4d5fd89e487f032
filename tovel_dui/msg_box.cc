/*
 * Builds the box from its skin, shows it and turns a button click or an expired count-down into a
 * posted close. Texts and buttons must be set before Show, because InitWindow copies them into the
 * controls while the window is made. A button's value travels as its tag, then as the wParam of
 * WM_CLOSE, and a modal Show returns it.
 */
#include "tovel_dui/msg_box.h"

#include <cstdio>

namespace tovel_dui {

using namespace DuiLib;

namespace {
constexpr UINT_PTR kCountDownTimer = 0;
}

MsgBox::MsgBox(const char* title, const char* text, bool modal)
    : title_(title ? title : ""), text_(text ? text : ""), modal_(modal) {}

MsgBox::~MsgBox() = default;

int MsgBox::AddButton(const std::string& text, int value) {
  buttons_.emplace_back(text, value);
  return static_cast<int>(buttons_.size());
}

// Appends to the stored title, not to the control's text, so the counts do not pile up: "Log" with
// 3 seconds left reads "Log - 3".
void MsgBox::ShowCountDown() {
  CControlUI* title = FindControl("title");
  if (!title) return;
  char buf[64];
  std::snprintf(buf, sizeof(buf), " - %d", seconds_left_);
  title->SetText(title_ + buf);
}

// A modeless box must come from new, and its caller should not touch it after this returns, as it
// may already be deleted.
int MsgBox::Show(HWND parent, int seconds) {
  if (!m_hWnd && !Create(parent, "msgbox", 0, 0, 0, 0, 0, 0)) {
    Log(rtc::LS_ERROR, "the message box \"" + title_ + "\" cannot be created");
    if (!modal_) delete this;  // a modeless box owns itself
    return 0;
  }
  CenterWindow();
  if (seconds > 0) {
    seconds_left_ = seconds;
    ShowCountDown();
    SetTimer(m_hWnd, kCountDownTimer, 1000);
  }
  if (modal_) return static_cast<int>(ShowModal());
  ShowWindow(true);
  return 0;
}

void MsgBox::InitWindow() {
  if (CControlUI* title = FindControl("title"); title && !title_.empty()) title->SetText(title_);
  if (CControlUI* text = FindControl("text"); text && !text_.empty()) text->SetText(text_);
  if (CControlUI* input = FindControl("input"); input && has_input_) {
    input->SetVisible(true);
    input->SetText(input_);
    m_PaintManager.SetFocus(input);
  }
  auto* row = dynamic_cast<CContainerUI*>(FindControl("btnLayout"));
  if (!row) return;
  std::string style = m_PaintManager.GetStyle("button_style");
  int width = 0;
  for (auto& [label, value] : buttons_) {
    auto* button = new CButtonUI();
    if (!style.empty()) button->ApplyAttributeList(style);
    button->SetText(label);
    // Widening through intptr_t keeps negative results: -1 is sign-extended here, cut to 32 bits
    // in Notify and read as -1 again by the int cast in Show.
    button->SetTag(static_cast<uintptr_t>(static_cast<intptr_t>(value)));
    width += button->GetFixedWidth() + button->GetPadding().left + button->GetPadding().right;
    row->Add(button);
  }
  // The row is as wide as its buttons, so that they sit in the middle.
  if (width > 0) row->SetFixedWidth(width);
}

void MsgBox::Notify(TNotifyUI& msg) {
  WindowImplBase::Notify(msg);  // "closebtn" closes with 1
  if (msg.sType != "click" || !msg.pSender || !m_hWnd) return;
  if (msg.pSender->GetName() == "closebtn") return;
  if (msg.pSender->GetName() == "input") return;
  // Copied before the close is posted, since the control goes away with the window while GetInput
  // is read afterwards.
  if (CControlUI* input = FindControl("input"); input && has_input_) input_ = input->GetText();
  PostMessage(WM_CLOSE, static_cast<WPARAM>(static_cast<UINT>(msg.pSender->GetTag())), 0);
}

LRESULT MsgBox::HandleCustomMessage(UINT msg, WPARAM wparam, LPARAM, bool& handled) {
  handled = false;
  if (msg != WM_TIMER || wparam != kCountDownTimer) return 0;
  handled = true;
  // With 3 seconds the title shows 3, 2 and 1, and the third tick closes the box with 0.
  if (--seconds_left_ <= 0) {
    KillTimer(m_hWnd, kCountDownTimer);
    PostMessage(WM_CLOSE, 0, 0);
  } else if (!title_.empty()) {
    ShowCountDown();
  }
  return 0;
}

void MsgBox::OnFinalMessage(HWND hwnd) {
  WindowImplBase::OnFinalMessage(hwnd);
  if (!modal_) delete this;
}

}  // namespace tovel_dui
