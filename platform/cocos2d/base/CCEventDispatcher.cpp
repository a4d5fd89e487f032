/*
 * Keeps the list of registered listeners and turns one event into ordered callback calls.
 * Registering retains a listener and removal releases it, so the list owns one reference to each
 * entry. A dispatch takes a sorted snapshot of the list, retains its members, rechecks each one's
 * flags just before calling it, then releases them. Touch events also carry state from one event
 * to the next: a listener that accepts a touch at its beginning records it, and later phases reach
 * only listeners holding that record.
 */
#include "base/CCEventDispatcher.h"

#include <algorithm>
#include <map>

#include "2d/CCNode.h"
#include "2d/CCScene.h"
#include "base/CCDirector.h"
#include "base/CCEvent.h"
#include "base/CCEventListener.h"
#include "base/CCTouch.h"

namespace cocos2d {

EventListenerTouchOneByOne* EventListenerTouchOneByOne::create() {
  auto* listener = new EventListenerTouchOneByOne();
  // The creation reference goes to the autorelease pool, so a listener that nobody registers or
  // retains is freed when the pool is next cleared.
  listener->autorelease();
  return listener;
}

EventListenerCustom* EventListenerCustom::create(const std::string& eventName,
                                                const std::function<void(EventCustom*)>& callback) {
  auto* listener = new EventListenerCustom();
  listener->_eventName = eventName;
  listener->_onCustomEvent = callback;
  listener->autorelease();
  return listener;
}

namespace {

// Drawing order of every node of the running scene (later = on top).
void NumberNodes(Node* node, std::map<const Node*, int>* order, int* next) {
  const auto& children = node->getChildren();
  size_t i = 0;
  // Children with negative z-order are drawn before their parent, so they take lower numbers. The
  // loop stops at the first child that is not negative, which relies on the list being sorted by
  // z-order. With children at -1, 0 and 2, the numbers are 0 for the first child, 1 for the node,
  // then 2 and 3.
  for (; i < children.size() && children[i]->getLocalZOrder() < 0; ++i) NumberNodes(children[i], order, next);
  (*order)[node] = (*next)++;
  for (; i < children.size(); ++i) NumberNodes(children[i], order, next);
}

}  // namespace

EventDispatcher::~EventDispatcher() { removeAllEventListeners(); }

void EventDispatcher::addEventListenerWithSceneGraphPriority(EventListener* listener, Node* node) {
  // A listener can be registered once at a time; a second call is ignored, which keeps the retain
  // here matched by one release on removal.
  if (!listener || !node || listener->_registered) return;
  listener->retain();
  listener->_registered = true;
  listener->_node = node;
  // Priority 0 is the mark of a scene-graph listener when the delivery order is built.
  listener->_fixedPriority = 0;
  // A listener added to a node that is not running starts paused and gets nothing until its target
  // is resumed.
  listener->_paused = !node->isRunning();
  _listeners.push_back(listener);
}

void EventDispatcher::addEventListenerWithFixedPriority(EventListener* listener, int fixedPriority) {
  // Priority 0 is refused because it would put the listener among the scene-graph ones, with no
  // node to give it a place.
  if (!listener || fixedPriority == 0 || listener->_registered) return;
  listener->retain();
  listener->_registered = true;
  listener->_node = nullptr;
  listener->_fixedPriority = fixedPriority;
  listener->_paused = false;
  _listeners.push_back(listener);
}

void EventDispatcher::removeEventListener(EventListener* listener) {
  auto it = std::find(_listeners.begin(), _listeners.end(), listener);
  if (it == _listeners.end()) return;
  _listeners.erase(it);
  // Clearing this flag is what makes a dispatch in progress skip the listener, as its snapshot
  // still holds the pointer. The release comes last because it may delete the object.
  listener->_registered = false;
  listener->_node = nullptr;
  listener->release();
}

EventListenerCustom* EventDispatcher::addCustomEventListener(const std::string& eventName,
                                                            const std::function<void(EventCustom*)>& callback) {
  EventListenerCustom* listener = EventListenerCustom::create(eventName, callback);
  addEventListenerWithFixedPriority(listener, 1);
  return listener;
}

void EventDispatcher::removeCustomEventListeners(const std::string& customEventName) {
  // Matches are collected first, since removing a listener erases it from the list being walked.
  std::vector<EventListener*> gone;
  for (EventListener* l : _listeners)
    if (l->getType() == EventListener::Type::CUSTOM &&
        static_cast<EventListenerCustom*>(l)->_eventName == customEventName)
      gone.push_back(l);
  for (EventListener* l : gone) removeEventListener(l);
}

void EventDispatcher::removeEventListenersForTarget(Node* target) {
  std::vector<EventListener*> gone;
  for (EventListener* l : _listeners)
    if (l->_node == target) gone.push_back(l);
  for (EventListener* l : gone) removeEventListener(l);
}

void EventDispatcher::removeAllEventListeners() {
  while (!_listeners.empty()) removeEventListener(_listeners.back());
}

void EventDispatcher::pauseEventListenersForTarget(Node* target) {
  // Only the flag changes: the listener stays registered and keeps the touches it has claimed.
  for (EventListener* l : _listeners)
    if (l->_node == target) l->_paused = true;
}

void EventDispatcher::resumeEventListenersForTarget(Node* target) {
  for (EventListener* l : _listeners)
    if (l->_node == target) l->_paused = false;
}

void EventDispatcher::dispatchEvent(Event* event) {
  if (!_enabled || !event) return;
  if (event->getType() == Event::Type::TOUCH) dispatchTouchEvent(static_cast<EventTouch*>(event));
  if (event->getType() == Event::Type::CUSTOM) dispatchCustom(static_cast<EventCustom*>(event));
}

void EventDispatcher::dispatchCustomEvent(const std::string& eventName, void* optionalUserData) {
  // The event lives on the stack, so a callback must not keep a pointer to it after returning.
  EventCustom event(eventName);
  event.setUserData(optionalUserData);
  dispatchEvent(&event);
}

void EventDispatcher::dispatchCustom(EventCustom* event) {
  std::vector<EventListener*> listeners = listenersInOrder(static_cast<int>(EventListener::Type::CUSTOM),
                                                           &event->getEventName());
  // Held while callbacks run: one may remove the others, or itself.
  for (EventListener* l : listeners) l->retain();
  for (EventListener* base : listeners) {
    auto* l = static_cast<EventListenerCustom*>(base);
    // Checked right before each call, because an earlier callback in this same dispatch may have
    // removed, paused or disabled this listener.
    if (!l->_registered || l->_paused || !l->_enabled || !l->_onCustomEvent) continue;
    event->setCurrentTarget(l->_node);
    l->_onCustomEvent(event);
    if (event->isStopped()) break;
  }
  for (EventListener* l : listeners) l->release();
}

// Builds the delivery order afresh for each event, so changes in the node tree or its z-order take
// effect at the next one. For example, fixed priorities 1, -1 and -5 with nodes numbered 3 and 7
// give -5, -1, node 7, node 3, 1.
std::vector<EventListener*> EventDispatcher::listenersInOrder(int type, const std::string* name) const {
  std::map<const Node*, int> order;
  int next = 0;
  // Without a running scene the map stays empty and only fixed-priority listeners are returned.
  if (Scene* scene = Director::getInstance()->getRunningScene()) NumberNodes(scene, &order, &next);
  std::vector<EventListener*> before, graph, after;
  for (EventListener* l : _listeners) {
    if (static_cast<int>(l->getType()) != type) continue;
    // The cast holds because a name is passed only together with the custom type; touch dispatch
    // passes null and skips this filter.
    if (name && static_cast<const EventListenerCustom*>(l)->_eventName != *name) continue;
    if (l->_fixedPriority < 0)
      before.push_back(l);
    else if (l->_fixedPriority > 0)
      after.push_back(l);
    else if (order.count(l->_node))  // only nodes of the running scene
      graph.push_back(l);
  }
  auto byPriority = [](EventListener* a, EventListener* b) { return a->_fixedPriority < b->_fixedPriority; };
  // Stable sorting keeps listeners of equal priority in the order they were added.
  std::stable_sort(before.begin(), before.end(), byPriority);
  std::stable_sort(after.begin(), after.end(), byPriority);
  // A higher number was drawn later and lies on top, so it goes first. The lookup cannot fail, as
  // nodes without a number were left out above.
  std::stable_sort(graph.begin(), graph.end(),
                   [&](EventListener* a, EventListener* b) { return order.at(a->_node) > order.at(b->_node); });
  before.insert(before.end(), graph.begin(), graph.end());
  before.insert(before.end(), after.begin(), after.end());
  return before;
}

void EventDispatcher::dispatchTouchEvent(EventTouch* event) {
  std::vector<EventListener*> listeners =
      listenersInOrder(static_cast<int>(EventListener::Type::TOUCH_ONE_BY_ONE), nullptr);
  // A callback may remove listeners (and delete nodes): hold them meanwhile.
  for (EventListener* l : listeners) l->retain();
  // Each touch walks the listeners from the start, so one that is swallowed does not hide the
  // others in the same event.
  for (Touch* touch : event->getTouches()) {
    for (EventListener* base : listeners) {
      auto* l = static_cast<EventListenerTouchOneByOne*>(base);
      if (!l->_registered || l->_paused || !l->_enabled) continue;
      event->setCurrentTarget(l->_node);
      auto claimed = std::find(l->_claimedTouches.begin(), l->_claimedTouches.end(), touch);
      bool handled = false;
      switch (event->getEventCode()) {
        case EventTouch::EventCode::BEGAN:
          // A listener without a began callback can never claim a touch, so its other touch
          // callbacks stay silent.
          if (l->onTouchBegan && l->onTouchBegan(touch, event)) {
            // The callback may have removed its own listener; then no claim is recorded, though
            // the touch still counts as handled for swallowing.
            if (l->_registered) l->_claimedTouches.push_back(touch);
            handled = true;
          }
          break;
        case EventTouch::EventCode::MOVED:
          if (claimed != l->_claimedTouches.end()) {
            if (l->onTouchMoved) l->onTouchMoved(touch, event);
            handled = true;
          }
          break;
        case EventTouch::EventCode::ENDED:
        case EventTouch::EventCode::CANCELLED:
          if (claimed != l->_claimedTouches.end()) {
            // The claim is dropped before the callback runs, so it is gone even when no callback
            // is set.
            l->_claimedTouches.erase(claimed);
            bool ended = event->getEventCode() == EventTouch::EventCode::ENDED;
            auto& callback = ended ? l->onTouchEnded : l->onTouchCancelled;
            if (callback) callback(touch, event);
            handled = true;
          }
          break;
      }
      // Swallowing hides a touch from the listeners below only if this one handled it. If the top
      // listener claims without swallowing, a lower one may claim the same touch too, and both
      // then receive its moves and end.
      if ((handled && l->_needSwallow) || event->isStopped()) break;
    }
  }
  for (EventListener* l : listeners) l->release();
}

}  // namespace cocos2d
