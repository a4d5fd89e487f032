/*
 * Keeps one process-wide choice of renderer and a popup menu that mirrors the casting service's
 * device map. Start stores the window handle first, since the listener posts to it from the
 * service's thread. That message is meant to lead to OnDeviceListChanged, and a menu command to
 * OnCommand, which ends in SelectRenderer. Apart from the atomic handle the shared state has no
 * lock and belongs to the window's thread.
 */
#include "tovel_dui/main_window_cast.h"

#include <atomic>

#include "tovel_rtc/cast/UpnpServer.h"
#include "webrtc/base/logging.h"

namespace tovel_dui {

using namespace DuiLib;
using tovel_rtc::Upnp;

namespace {

std::atomic<HWND> g_window{nullptr};
std::string g_renderer;  // uuid of the renderer cast to; empty: this computer
HMENU g_menu = nullptr;

// The service calls its listeners on its own thread; the menu belongs to the
// window's thread, so the change is posted there. Lives as long as the process.
class DeviceListRelay : public tovel_rtc::UpnpListener {
 public:
  void onDeviceListChanged(Upnp*) override {
    if (HWND hwnd = g_window.load()) PostMessage(hwnd, MainWindowCast::kDeviceListChanged, 0, 0);
  }
};

DeviceListRelay& Relay() {
  static DeviceListRelay* relay = new DeviceListRelay();
  return *relay;
}

}  // namespace

void MainWindowCast::Start(HWND window) {
  g_window = window;
  Upnp::getInstance()->start();
  Upnp::getInstance()->addListener(&Relay());
}

void MainWindowCast::Stop() {
  // The exchange lets a second Stop, or one without Start, return here, so the service is not
  // released twice.
  if (!g_window.exchange(nullptr)) return;
  if (!g_renderer.empty()) Upnp::getInstance()->stopRender(g_renderer, nullptr);
  g_renderer.clear();
  if (g_menu) DestroyMenu(g_menu);
  g_menu = nullptr;
  Upnp::getInstance()->removeListener(&Relay());
  Upnp::getInstance()->stop(true);
}

void MainWindowCast::ShowMenu(HWND window, int x, int y) {
  Upnp::getInstance()->search();
  if (g_menu) DestroyMenu(g_menu);
  g_menu = CreatePopupMenu();
  AppendMenu(g_menu, MF_STRING | (g_renderer.empty() ? MF_CHECKED : MF_UNCHECKED), kMenuLocal, "本地");
  // Adds the devices known now; later ones come through the relay and update this same menu, which
  // is kept after the call.
  OnDeviceListChanged();
  TrackPopupMenu(g_menu, TPM_LEFTALIGN | TPM_RIGHTBUTTON, x, y, 0, window, nullptr);
}

void MainWindowCast::OnDeviceListChanged() {
  if (!g_menu) return;
  const auto devices = Upnp::getInstance()->devices();
  // Position 0 is the local entry, so two devices take positions 1 and 2 with ids 1002 and 1003.
  // Present rows are rewritten, missing ones appended and leftovers removed.
  UINT position = 1;
  for (const auto& [key, device] : devices) {
    const UINT id = kMenuFirstDevice + position - 1;
    // The selection holds a map key, so the check mark relies on each device being keyed by its
    // uuid.
    const UINT check = device->uuid == g_renderer ? MF_CHECKED : MF_UNCHECKED;
    if (static_cast<int>(position) < GetMenuItemCount(g_menu))
      ModifyMenu(g_menu, position, MF_BYPOSITION | MF_STRING | check, id, device->friendlyName);
    else
      AppendMenu(g_menu, MF_STRING | check, id, device->friendlyName);
    ++position;
  }
  while (GetMenuItemCount(g_menu) > static_cast<int>(position)) RemoveMenu(g_menu, position, MF_BYPOSITION);
  CheckMenuItem(g_menu, kMenuLocal, MF_BYCOMMAND | (g_renderer.empty() ? MF_CHECKED : MF_UNCHECKED));
}

void MainWindowCast::OnCommand(HWND window, UINT id) {
  if (id == kMenuLocal) {
    SelectRenderer(window, "");
    return;
  }
  if (id < kMenuFirstDevice || id > kMenuLastDevice) return;
  const auto devices = Upnp::getInstance()->devices();
  // Counts down in the order the menu was filled: id 1004 gives index 2, so two entries are
  // skipped and the third is taken. An index past the end selects nothing.
  size_t index = id - kMenuFirstDevice;
  for (const auto& [key, device] : devices) {
    if (index-- != 0) continue;
    SelectRenderer(window, key);
    return;
  }
}

void MainWindowCast::SelectRenderer(HWND window, const std::string& key) {
  // Choosing the current entry again must not restart a running cast.
  if (key == g_renderer) return;
  if (!g_renderer.empty()) Upnp::getInstance()->stopRender(g_renderer, nullptr);
  g_renderer = key;
  if (key.empty()) {
    LOG(LS_INFO) << "casting stopped";
    return;
  }
  std::string url = Upnp::getInstance()->getWindowUrl(static_cast<intptr_t>(GetX11WindowId(window)));
  LOG(LS_INFO) << "casting the main window to " << key << ": " << url;
  Upnp::getInstance()->setAVTransportURI(key, url, nullptr);
}

const std::string& MainWindowCast::SelectedRenderer() { return g_renderer; }
HMENU MainWindowCast::Menu() { return g_menu; }

}  // namespace tovel_dui
