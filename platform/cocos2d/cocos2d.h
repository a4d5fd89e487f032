// Umbrella header of the engine stand-in.
#pragma once

#include "base/CCConsole.h"
#include "base/CCDirector.h"
#include "base/CCEvent.h"
#include "base/CCEventDispatcher.h"
#include "base/CCEventListener.h"
#include "base/CCTouch.h"
#include "base/CCRef.h"
#include "base/CCScheduler.h"
#include "base/CCScriptSupport.h"
#include "base/ZipUtils.h"
#include "base/ccTypes.h"
#include "2d/CCLayer.h"
#include "2d/CCNode.h"
#include "2d/CCProtectedNode.h"
#include "2d/CCRenderTexture.h"
#include "2d/CCScene.h"
#include "2d/CCSprite.h"
#include "math/Mat4.h"
#include "platform/CCApplication.h"
#include "platform/CCFileUtils.h"
#include "platform/CCGLView.h"
#include "platform/CCGLViewImpl.h"
#include "platform/CCImage.h"
#include "renderer/CCCustomCommand.h"
#include "renderer/CCGLProgram.h"
#include "renderer/CCGLProgramCache.h"
#include "renderer/CCGLProgramState.h"
#include "renderer/CCRenderer.h"
#include "renderer/CCTexture2D.h"
#include "renderer/CCTrianglesCommand.h"
#include "renderer/ccGLStateCache.h"
#include "ui/UIWidget.h"

// Has no semicolon of its own, so the user writes it: USING_NS_CC;
#define USING_NS_CC using namespace cocos2d
// The brace opened here is closed by NS_CC_END, so the two must be used in pairs and at file
// scope. Includes belong before NS_CC_BEGIN; otherwise the declarations of the included header
// would land inside cocos2d as well.
#define NS_CC_BEGIN namespace cocos2d {
#define NS_CC_END }
