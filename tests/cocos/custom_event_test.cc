// Custom events through the engine's event dispatcher: delivery by name with
// the sender's data, removal by name, and callbacks that change the listener
// list while an event is delivered.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cocos2d.h"

using namespace cocos2d;

namespace {

class CustomEventTest : public ::testing::Test {
 protected:
  void TearDown() override {
    dispatcher_->removeAllEventListeners();
    PoolManager::getInstance()->clear();
  }
  EventListenerCustom* Listen(const std::string& name, const std::string& tag) {
    return dispatcher_->addCustomEventListener(name, [this, tag](EventCustom* e) {
      calls_.push_back(tag + ":" + e->getEventName() + (e->getUserData() ? "+data" : ""));
    });
  }

  EventDispatcher* dispatcher_ = Director::getInstance()->getEventDispatcher();
  std::vector<std::string> calls_;
};

TEST_F(CustomEventTest, ListenersOfTheNameGetTheEventWithItsDataInPriorityOrder) {
  Listen("hit", "a");
  Listen("miss", "b");
  auto* early = EventListenerCustom::create("hit", [this](EventCustom* e) {
    calls_.push_back(std::string("early:") + static_cast<const char*>(e->getUserData()));
  });
  dispatcher_->addEventListenerWithFixedPriority(early, -1);
  char text[] = "x";
  dispatcher_->dispatchCustomEvent("hit", text);
  dispatcher_->dispatchCustomEvent("nobody");
  EXPECT_EQ(calls_, (std::vector<std::string>{"early:x", "a:hit+data"}));

  calls_.clear();
  dispatcher_->removeCustomEventListeners("hit");
  dispatcher_->dispatchCustomEvent("hit", text);
  dispatcher_->dispatchCustomEvent("miss");
  EXPECT_EQ(calls_, (std::vector<std::string>{"b:miss"}));
  EXPECT_FALSE(early->isRegistered());
}

TEST_F(CustomEventTest, CallbacksMayChangeTheListenersDuringDelivery) {
  // The first listener removes every listener of the name (itself included)
  // and adds a new one: the removed ones are not called again, the new one
  // hears the next event only.
  dispatcher_->addCustomEventListener("tick", [this](EventCustom*) {
    calls_.push_back("remover");
    dispatcher_->removeCustomEventListeners("tick");
    Listen("tick", "late");
  });
  Listen("tick", "second");
  dispatcher_->dispatchCustomEvent("tick");
  EXPECT_EQ(calls_, (std::vector<std::string>{"remover"}));
  PoolManager::getInstance()->clear();  // the removed listeners are gone now
  calls_.clear();
  dispatcher_->dispatchCustomEvent("tick");
  EXPECT_EQ(calls_, (std::vector<std::string>{"late:tick"}));

  // A listener that removes only itself, and one that stops the event.
  calls_.clear();
  EventListenerCustom* self = nullptr;
  self = dispatcher_->addCustomEventListener("once", [&](EventCustom*) {
    calls_.push_back("once");
    dispatcher_->removeEventListener(self);
  });
  dispatcher_->addCustomEventListener("once", [this](EventCustom* e) {
    calls_.push_back("stopper");
    e->stopPropagation();
  });
  Listen("once", "never");
  dispatcher_->dispatchCustomEvent("once");
  dispatcher_->dispatchCustomEvent("once");
  EXPECT_EQ(calls_, (std::vector<std::string>{"once", "stopper", "stopper"}));
}

TEST_F(CustomEventTest, SceneGraphListenersGoWithTheirNode) {
  // Off the running scene the node's listener hears nothing; destroying the
  // node removes it.
  Node* node = Node::create();
  auto* listener = EventListenerCustom::create("ping", [this](EventCustom*) { calls_.push_back("node"); });
  listener->retain();
  dispatcher_->addEventListenerWithSceneGraphPriority(listener, node);
  dispatcher_->dispatchCustomEvent("ping");
  EXPECT_TRUE(listener->isRegistered());
  PoolManager::getInstance()->clear();
  EXPECT_FALSE(listener->isRegistered());
  dispatcher_->dispatchCustomEvent("ping");
  EXPECT_TRUE(calls_.empty());
  listener->release();
}

}  // namespace
