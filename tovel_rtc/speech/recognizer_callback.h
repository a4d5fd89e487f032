// The result callback of the cloud speech clients: kind 0 a result, 1 connection status
// texts, other kinds errors or service statuses. Called on the worker thread TLWork.
#pragma once

namespace tovel_rtc {

using RecognizerCallback = void (*)(int kind, const char* text, void* user_data);

}  // namespace tovel_rtc
