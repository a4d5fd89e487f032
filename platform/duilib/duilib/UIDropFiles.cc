#include "duilib/UIDropFiles.h"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include <map>
#include <mutex>
#include <vector>

namespace DuiLib {
namespace {

// Paths of each drop not finished yet, by token.
std::mutex g_drops_mu;
std::map<uintptr_t, std::vector<std::string>> g_drops;
uintptr_t g_next_drop = 1;

// The desktop's drag and drop reaches GLFW; its paths become one drop of the window.
void OnGlfwDrop(GLFWwindow* glfw, int count, const char** paths) {
  HWND hwnd = static_cast<HWND>(glfwGetWindowUserPointer(glfw));
  if (!hwnd || count <= 0 || !paths || !IsWindowEnabled(hwnd)) return;
  std::vector<std::string> files;
  for (int i = 0; i < count; ++i)
    if (paths[i] && *paths[i]) files.emplace_back(paths[i]);
  if (files.empty()) return;
  uintptr_t token;
  {
    std::lock_guard<std::mutex> lock(g_drops_mu);
    token = g_next_drop++;
    g_drops[token] = std::move(files);
  }
  Log(rtc::LS_INFO, "drop of " + std::to_string(count) + " files on \"" + GetWindowText(hwnd) + "\"");
  if (!PostMessage(hwnd, WM_DROPFILES, token, 0)) DragFinish(reinterpret_cast<HDROP>(token));
}

}  // namespace

void DragAcceptFiles(HWND hwnd, bool accept) {
  GLFWwindow* glfw = GetGLFWWindow(hwnd);
  if (!glfw) return;
  glfwSetDropCallback(glfw, accept ? OnGlfwDrop : nullptr);
}

UINT DragQueryFile(HDROP drop, UINT index, std::string* path) {
  std::lock_guard<std::mutex> lock(g_drops_mu);
  auto it = g_drops.find(reinterpret_cast<uintptr_t>(drop));
  if (it == g_drops.end()) return 0;
  if (index == 0xFFFFFFFFu) return static_cast<UINT>(it->second.size());
  if (index >= it->second.size()) return 0;
  if (path) *path = it->second[index];
  return static_cast<UINT>(it->second[index].size());
}

void DragFinish(HDROP drop) {
  std::lock_guard<std::mutex> lock(g_drops_mu);
  g_drops.erase(reinterpret_cast<uintptr_t>(drop));
}

}  // namespace DuiLib
