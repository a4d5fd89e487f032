// Everything of the DuiLib layer in one include.
#pragma once

#include "duilib/UIBase.h"
#include "duilib/UIChildWindow.h"
#include "duilib/UICommonControls.h"
#include "duilib/UIContainer.h"
#include "duilib/UIControl.h"
#include "duilib/UIDlgBuilder.h"
#include "duilib/UIDropFiles.h"
#include "duilib/UIList.h"
#include "duilib/UIManager.h"
#include "duilib/UIMenu.h"
#include "duilib/UIPopupMenu.h"
#include "duilib/UIRender.h"
#include "duilib/UIWinApi.h"
#include "duilib/WindowImplBase.h"
