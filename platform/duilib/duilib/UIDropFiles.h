// Files dropped on a window from another program (X11 drag and drop, XDND). A window
// that accepts drops gets WM_DROPFILES with a drop handle in wParam; the receiver
// reads the paths with DragQueryFile and ends the drop with DragFinish. A handle is a
// token of the layer: an unknown or finished one gives nothing.
#pragma once

#include <string>

#include "duilib/UIWinApi.h"

namespace DuiLib {

constexpr UINT WM_DROPFILES = 0x0233;
using HDROP = struct HDROP__*;

// Starts (or stops) taking file drops on a top-level window.
void DragAcceptFiles(HWND hwnd, bool accept);
// The number of files of the drop for index 0xFFFFFFFF; otherwise the length of
// the index-th path, copied to `path` when given (0 for an index out of range).
UINT DragQueryFile(HDROP drop, UINT index, std::string* path);
void DragFinish(HDROP drop);
// The drop handle a WM_DROPFILES carries.
inline HDROP DropFromWParam(WPARAM wparam) { return reinterpret_cast<HDROP>(wparam); }

}  // namespace DuiLib
