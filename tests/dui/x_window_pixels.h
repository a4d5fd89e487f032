// A window's pixels as the X server shows them, child windows included: what a
// user sees of it (another window on top would be seen too).
#pragma once

#include "duilib/UIWinApi.h"

namespace dui_test {

bool ReadXWindowPixels(unsigned long window, DuiLib::Image* image);

}  // namespace dui_test
