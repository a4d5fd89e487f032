// Umbrella header of the engine stand-in.
#pragma once

#include "base/CCConsole.h"
#include "base/CCDirector.h"
#include "base/CCRef.h"
#include "base/CCScheduler.h"
#include "base/CCScriptSupport.h"
#include "base/ZipUtils.h"
#include "base/ccTypes.h"
#include "2d/CCLayer.h"
#include "2d/CCNode.h"
#include "2d/CCScene.h"
#include "math/Mat4.h"
#include "platform/CCApplication.h"
#include "platform/CCFileUtils.h"
#include "platform/CCGLView.h"
#include "platform/CCGLViewImpl.h"
#include "renderer/CCRenderer.h"

#define USING_NS_CC using namespace cocos2d
#define NS_CC_BEGIN namespace cocos2d {
#define NS_CC_END }
