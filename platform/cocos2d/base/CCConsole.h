// The engine's log: one line per call, handed to the log observer when one is
// set (the application routes it into its own log), else written to stdout.
#pragma once

#include <functional>
#include <string>

namespace cocos2d {

void log(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Observer of every engine log line (without a trailing line feed); an empty
// function restores the default output. May be called from any thread.
void setLogObserver(std::function<void(const std::string&)> observer);

}  // namespace cocos2d

#define CCLOG(...) ::cocos2d::log(__VA_ARGS__)
#define CCLOGERROR(...) ::cocos2d::log(__VA_ARGS__)
