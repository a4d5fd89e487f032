// The program's own message box, drawn from the skin layout "msgbox.xml": a title,
// a text and the caller's buttons, each closing the box with its integer result;
// optionally closing itself after a count-down shown in the title.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "duilib/UIlib.h"

namespace tovel_dui {

class MsgBox : public DuiLib::WindowImplBase {
 public:
  // Null texts leave them empty. A modal box is owned by its caller; a modeless
  // one deletes itself when it closes (or when its window cannot be created).
  MsgBox(const char* title, const char* text, bool modal);
  ~MsgBox() override;

  // Returns the number of buttons so far.
  int AddButton(const std::string& text, int value);
  // Modal: the result the box was closed with. Modeless: 0 once shown. 0 when the
  // window cannot be created. `seconds` > 0 closes the box with 0 after that long.
  int Show(DuiLib::HWND parent, int seconds);

  const std::string& GetTitle() const { return title_; }
  // A text field under the text, starting with `text`; what it holds when a button
  // closed the box is GetInput().
  void SetInput(const std::string& text) {
    has_input_ = true;
    input_ = text;
  }
  const std::string& GetInput() const { return input_; }

  void InitWindow() override;
  void Notify(DuiLib::TNotifyUI& msg) override;

 protected:
  const char* GetWindowClassName() const override { return "MsgBox"; }
  std::string GetSkinFolder() override { return "skin"; }
  std::string GetSkinFile() override { return "msgbox.xml"; }
  void OnFinalMessage(DuiLib::HWND hwnd) override;
  DuiLib::LRESULT HandleCustomMessage(DuiLib::UINT msg, DuiLib::WPARAM wparam, DuiLib::LPARAM lparam,
                                      bool& handled) override;

 private:
  void ShowCountDown();

  std::string title_;
  std::string text_;
  bool modal_;
  std::vector<std::pair<std::string, int>> buttons_;
  int seconds_left_ = 0;
  bool has_input_ = false;
  std::string input_;
};

}  // namespace tovel_dui
