#include "duilib/UIManager.h"

#include <GLFW/glfw3.h>
#include <minizip/unzip.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>

#include "duilib/UIContainer.h"
#include "win32/module_path.h"

namespace DuiLib {
namespace {

struct Resources {
  std::mutex mu;
  std::string instance_path;
  std::string resource_path;
  std::string zip;
  std::shared_ptr<const std::string> zip_data;  // an archive held in memory (a built-in skin)
  std::map<std::string, std::string> shared_styles;
  CPaintManagerUI::TextLookup lookup;
};

Resources& Res() {
  static Resources* r = new Resources();  // process-wide settings, kept until exit
  return *r;
}

std::string ProgramFolder() {
  std::string folder = win32::GetModuleFolder();
  return folder.empty() ? "./" : folder;
}

std::string WithSlash(std::string folder) {
  std::replace(folder.begin(), folder.end(), '\\', '/');
  if (!folder.empty() && folder.back() != '/') folder += '/';
  return folder;
}

// The largest skin file (a layout or an image) read into memory; the archive's
// own size fields are not trusted, the inflated bytes are counted.
constexpr size_t kMaxSkinFileSize = 32u << 20;

std::string SizeLimitText() { return std::to_string(kMaxSkinFileSize >> 20) + " MiB"; }

// minizip reading from an archive in memory.
struct MemoryZip {
  std::shared_ptr<const std::string> data;
  uint64_t pos = 0;
};

voidpf ZCALLBACK MemOpen(voidpf opaque, const void*, int) { return opaque; }
uLong ZCALLBACK MemRead(voidpf, voidpf stream, void* buf, uLong size) {
  auto* m = static_cast<MemoryZip*>(stream);
  uint64_t left = m->pos < m->data->size() ? m->data->size() - m->pos : 0;
  uLong n = static_cast<uLong>(std::min<uint64_t>(left, size));
  if (n) memcpy(buf, m->data->data() + m->pos, n);
  m->pos += n;
  return n;
}
uLong ZCALLBACK MemWrite(voidpf, voidpf, const void*, uLong) { return 0; }
ZPOS64_T ZCALLBACK MemTell(voidpf, voidpf stream) { return static_cast<MemoryZip*>(stream)->pos; }
long ZCALLBACK MemSeek(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
  auto* m = static_cast<MemoryZip*>(stream);
  uint64_t base = origin == ZLIB_FILEFUNC_SEEK_SET ? 0 : origin == ZLIB_FILEFUNC_SEEK_CUR ? m->pos : m->data->size();
  uint64_t target = base + offset;
  if (target > m->data->size()) return -1;
  m->pos = target;
  return 0;
}
int ZCALLBACK MemClose(voidpf, voidpf) { return 0; }
int ZCALLBACK MemError(voidpf, voidpf) { return 0; }

// Opens the in-memory archive when one is set, else the archive file.
unzFile OpenSkinZip(const std::string& zip, const std::shared_ptr<const std::string>& zip_data, MemoryZip* mem) {
  if (!zip_data) return unzOpen64(zip.c_str());
  mem->data = zip_data;
  mem->pos = 0;
  zlib_filefunc64_def funcs{};
  funcs.zopen64_file = MemOpen;
  funcs.zread_file = MemRead;
  funcs.zwrite_file = MemWrite;
  funcs.ztell64_file = MemTell;
  funcs.zseek64_file = MemSeek;
  funcs.zclose_file = MemClose;
  funcs.zerror_file = MemError;
  funcs.opaque = mem;
  return unzOpen2_64("built-in skin", &funcs);
}

bool ReadZipEntry(const std::string& zip, const std::string& name, std::string* data,
                  const std::shared_ptr<const std::string>& zip_data = nullptr) {
  MemoryZip mem;
  unzFile uf = OpenSkinZip(zip, zip_data, &mem);
  if (!uf) {
    Log(rtc::LS_ERROR, "the skin archive " + zip + " cannot be opened");
    return false;
  }
  bool ok = false;
  for (const std::string& entry : {name, "skin/" + name}) {
    if (unzLocateFile(uf, entry.c_str(), 1) != UNZ_OK) continue;
    unz_file_info64 info{};
    if (unzGetCurrentFileInfo64(uf, &info, nullptr, 0, nullptr, 0, nullptr, 0) == UNZ_OK &&
        info.uncompressed_size > kMaxSkinFileSize) {
      Log(rtc::LS_ERROR, "the skin archive entry " + entry + " is larger than " + SizeLimitText() + "; not read");
      break;
    }
    if (unzOpenCurrentFile(uf) != UNZ_OK) {
      Log(rtc::LS_ERROR, "the skin archive entry " + entry + " cannot be read");
      break;
    }
    std::string out;
    char buf[16384];
    int n;
    bool too_large = false;
    while ((n = unzReadCurrentFile(uf, buf, sizeof(buf))) > 0) {
      if (out.size() + static_cast<size_t>(n) > kMaxSkinFileSize) {
        too_large = true;
        break;
      }
      out.append(buf, static_cast<size_t>(n));
    }
    bool crc_ok = unzCloseCurrentFile(uf) == UNZ_OK;
    if (too_large) {
      Log(rtc::LS_ERROR, "the skin archive entry " + entry + " inflates to more than " + SizeLimitText() + "; not read");
      break;
    }
    if (n < 0 || !crc_ok) {
      Log(rtc::LS_ERROR, "the skin archive entry " + entry + " is damaged");
      break;
    }
    *data = std::move(out);
    ok = true;
    break;
  }
  unzClose(uf);
  return ok;
}

}  // namespace

CPaintManagerUI::CPaintManagerUI() = default;

CPaintManagerUI::~CPaintManagerUI() { ReleaseControls(); }

void CPaintManagerUI::Init(HWND hwnd) { hwnd_ = hwnd; }

bool CPaintManagerUI::AttachDialog(CControlUI* root) {
  if (!root) return false;
  ReleaseControls();
  root_.reset(root);
  root->SetManager(this, nullptr, true);
  NeedUpdate();
  return true;
}

void CPaintManagerUI::ReleaseControls() {
  if (hwnd_) {
    for (auto& t : timers_) ::DuiLib::KillTimer(hwnd_, t.window_timer);
  }
  timers_.clear();
  hover_ = pushed_ = focus_ = popup_ = nullptr;
  root_.reset();
}

CControlUI* CPaintManagerUI::FindControl(const std::string& name) const {
  if (!root_ || name.empty()) return nullptr;
  return root_->FindControl([&name](CControlUI* c) { return c->GetName() == name; });
}

CControlUI* CPaintManagerUI::FindControl(POINT pt) const {
  if (popup_)
    if (CControlUI* found = popup_->FindControlAt(pt)) return found;
  return root_ ? root_->FindControlAt(pt) : nullptr;
}

void CPaintManagerUI::ReapObjects(CControlUI* control) {
  if (hover_ == control) hover_ = nullptr;
  if (pushed_ == control) pushed_ = nullptr;
  if (focus_ == control) focus_ = nullptr;
  if (popup_ == control) popup_ = nullptr;
  KillTimers(control);
}

void CPaintManagerUI::AddNotifier(INotifyUI* notifier) {
  if (std::find(notifiers_.begin(), notifiers_.end(), notifier) == notifiers_.end()) notifiers_.push_back(notifier);
}

void CPaintManagerUI::RemoveNotifier(INotifyUI* notifier) { std::erase(notifiers_, notifier); }

void CPaintManagerUI::AddMessageFilter(IMessageFilterUI* filter) {
  if (std::find(filters_.begin(), filters_.end(), filter) == filters_.end()) filters_.push_back(filter);
}

void CPaintManagerUI::RemoveMessageFilter(IMessageFilterUI* filter) { std::erase(filters_, filter); }

void CPaintManagerUI::SendNotify(CControlUI* control, const std::string& type, WPARAM wparam, LPARAM lparam,
                                 bool async) {
  TNotifyUI msg;
  msg.sType = type;
  msg.pSender = control;
  msg.wParam = wparam;
  msg.lParam = lparam;
  SendNotify(msg, async);
}

void CPaintManagerUI::SendNotify(TNotifyUI& msg, bool) {
  msg.dwTimestamp = static_cast<DWORD>(glfwGetTime() * 1000);
  ::DuiLib::GetCursorPos(&msg.ptMouse);
  // A notifier may close the window or remove itself: walk a copy.
  auto notifiers = notifiers_;
  for (INotifyUI* n : notifiers)
    if (std::find(notifiers_.begin(), notifiers_.end(), n) != notifiers_.end()) n->Notify(msg);
}

void CPaintManagerUI::RouteMouse(UINT msg, POINT pt) {
  CControlUI* target = FindControl(pt);
  if (target && !target->IsEnabled()) target = nullptr;
  TEventUI event;
  event.ptMouse = pt;
  if (msg == WM_MOUSEMOVE) {
    if (target != hover_) {
      if (hover_) {
        event.Type = UIEVENT_MOUSELEAVE;
        event.pSender = hover_;
        hover_->DoEvent(event);
      }
      hover_ = target;
      if (hover_) {
        event.Type = UIEVENT_MOUSEENTER;
        event.pSender = hover_;
        hover_->DoEvent(event);
      }
    }
    CControlUI* receiver = pushed_ ? pushed_ : hover_;
    if (receiver) {
      event.Type = UIEVENT_MOUSEMOVE;
      event.pSender = receiver;
      receiver->DoEvent(event);
    }
    return;
  }
  if (msg == WM_LBUTTONDOWN) {
    // A click outside an open drop-down closes it.
    if (popup_ && target != popup_ && (!target || target->GetParent() != popup_)) {
      TEventUI close;
      close.Type = UIEVENT_KILLFOCUS;
      close.pSender = popup_;
      popup_->DoEvent(close);
    }
    pushed_ = target;
    if (!target) return;
    hover_ = target;
    event.Type = UIEVENT_BUTTONDOWN;
    event.pSender = target;
    target->DoEvent(event);
    return;
  }
  if (msg == WM_LBUTTONUP) {
    CControlUI* receiver = pushed_;
    pushed_ = nullptr;
    if (!receiver) return;
    event.Type = UIEVENT_BUTTONUP;
    event.pSender = receiver;
    receiver->DoEvent(event);
    return;
  }
  if (msg == WM_RBUTTONDOWN && target) {
    event.Type = UIEVENT_RBUTTONDOWN;
    event.pSender = target;
    target->DoEvent(event);
  }
}

bool CPaintManagerUI::MessageHandler(UINT msg, WPARAM wparam, LPARAM lparam, LRESULT& result) {
  result = 0;
  auto filters = filters_;
  for (IMessageFilterUI* f : filters) {
    bool handled = false;
    LRESULT r = f->MessageHandler(msg, wparam, lparam, handled);
    if (handled) {
      result = r;
      return true;
    }
  }
  switch (msg) {
    case WM_PAINT: {
      GLFWwindow* glfw = GetGLFWWindow(hwnd_);
      if (!glfw) return true;
      glfwMakeContextCurrent(glfw);
      Render();
      PresentWindow(hwnd_);
      return true;
    }
    case WM_SIZE:
      NeedUpdate();
      return false;
    case WM_MOUSEMOVE:
    case WM_LBUTTONDOWN:
    case WM_LBUTTONUP:
    case WM_RBUTTONDOWN:
      if (root_) RouteMouse(msg, {GET_X_LPARAM(lparam), GET_Y_LPARAM(lparam)});
      return false;
    case WM_CHAR:
    case WM_KEYDOWN:
    case WM_KEYUP:
      if (focus_) {
        TEventUI event;
        event.Type = msg == WM_CHAR ? UIEVENT_CHAR : msg == WM_KEYDOWN ? UIEVENT_KEYDOWN : UIEVENT_KEYUP;
        event.pSender = focus_;
        event.chKey = static_cast<uint32_t>(wparam);
        event.lParam = lparam;
        event.wKeyState = static_cast<uint16_t>(lparam & 0xFF);
        focus_->DoEvent(event);
      }
      return false;
    case WM_TIMER:
      for (auto& t : timers_) {
        if (t.window_timer != wparam) continue;
        TEventUI event;
        event.Type = UIEVENT_TIMER;
        event.pSender = t.control;
        event.wParam = t.id;
        t.control->DoEvent(event);
        return true;
      }
      return false;
    default:
      return false;
  }
}

bool CPaintManagerUI::SetTimer(CControlUI* control, UINT id, UINT elapse_ms) {
  if (!hwnd_ || !control) return false;
  for (auto& t : timers_) {
    if (t.control == control && t.id == id) return ::DuiLib::SetTimer(hwnd_, t.window_timer, elapse_ms) != 0;
  }
  UINT_PTR window_timer = next_timer_++;
  timers_.push_back({control, id, window_timer});
  return ::DuiLib::SetTimer(hwnd_, window_timer, elapse_ms) != 0;
}

bool CPaintManagerUI::KillTimer(CControlUI* control, UINT id) {
  for (auto it = timers_.begin(); it != timers_.end(); ++it) {
    if (it->control == control && it->id == id) {
      if (hwnd_) ::DuiLib::KillTimer(hwnd_, it->window_timer);
      timers_.erase(it);
      return true;
    }
  }
  return false;
}

void CPaintManagerUI::KillTimers(CControlUI* control) {
  for (auto it = timers_.begin(); it != timers_.end();) {
    if (it->control == control) {
      if (hwnd_) ::DuiLib::KillTimer(hwnd_, it->window_timer);
      it = timers_.erase(it);
    } else {
      ++it;
    }
  }
}

void CPaintManagerUI::SetFocus(CControlUI* control) {
  if (control == focus_) return;
  TEventUI event;
  if (focus_) {
    event.Type = UIEVENT_KILLFOCUS;
    event.pSender = focus_;
    CControlUI* old = focus_;
    focus_ = nullptr;
    old->DoEvent(event);
  }
  focus_ = control;
  if (focus_) {
    event.Type = UIEVENT_SETFOCUS;
    event.pSender = focus_;
    focus_->DoEvent(event);
  }
}

void CPaintManagerUI::Invalidate() {
  invalid_ = {0, 0, std::max(canvas_.Width(), 1 << 15), std::max(canvas_.Height(), 1 << 15)};
  if (hwnd_) InvalidateRect(hwnd_);
}

void CPaintManagerUI::Invalidate(const RECT& rc) {
  if (rc.IsEmpty()) return;
  invalid_ = UnionRect(invalid_, rc);
  if (hwnd_) InvalidateRect(hwnd_);
}

void CPaintManagerUI::LayoutIfNeeded() {
  RECT client;
  if (!root_ || !GetClientRect(hwnd_, &client)) return;
  if (need_layout_ || root_->GetPos() != client) {
    need_layout_ = false;
    root_->SetPos(client, false);
    // Controls may have moved anywhere.
    Invalidate();
  }
}

bool CPaintManagerUI::Render(const RECT* covered) {
  constexpr size_t kRendersKept = 4;
  RECT client;
  if (!GetClientRect(hwnd_, &client)) return false;
  LayoutIfNeeded();
  const RECT whole{0, 0, client.Width(), client.Height()};
  if (canvas_.Width() != whole.right || canvas_.Height() != whole.bottom) {
    canvas_.Resize(whole.right, whole.bottom);
    invalid_ = whole;
    painted_.clear();
  }
  // Only the invalid part of the canvas is painted again.
  RECT changed = IntersectRect(invalid_, whole);
  invalid_ = RECT{};
  if (!changed.IsEmpty()) {
    RECT previous = canvas_.SetClip(changed);
    canvas_.FillRect(changed, 0xFFFFFFFFu);
    if (root_ && root_->IsVisible()) root_->DoPaint(canvas_);
    if (popup_) popup_->DoPostPaint(canvas_);
    canvas_.RestoreClip(previous);
  }
  // What the back buffer lacks of the canvas.
  int age = GetBackBufferAge(hwnd_);
  bool known = age >= 1 && static_cast<size_t>(age) - 1 <= painted_.size();
  RECT lacking = changed;
  for (int i = 0; known && i < age - 1; ++i) lacking = UnionRect(lacking, painted_[static_cast<size_t>(i)]);
  painted_.push_front(changed);
  if (painted_.size() > kRendersKept) painted_.pop_back();
  if (known) {
    DrawCanvasToCurrentContext(canvas_, lacking);
    return !lacking.IsEmpty();
  }
  RECT hole = covered ? IntersectRect(*covered, whole) : RECT{};
  if (hole.IsEmpty()) {
    DrawCanvasToCurrentContext(canvas_);
    return true;
  }
  // The bands around the covered rectangle.
  DrawCanvasToCurrentContext(canvas_, {0, 0, whole.right, hole.top});
  DrawCanvasToCurrentContext(canvas_, {0, hole.bottom, whole.right, whole.bottom});
  DrawCanvasToCurrentContext(canvas_, {0, hole.top, hole.left, hole.bottom});
  DrawCanvasToCurrentContext(canvas_, {hole.right, hole.top, whole.right, hole.bottom});
  return true;
}

void CPaintManagerUI::AddStyle(const std::string& name, const std::string& attributes, bool shared) {
  if (shared) AddSharedStyle(name, attributes);
  else styles_[name] = attributes;
}

std::string CPaintManagerUI::GetStyle(const std::string& name) const {
  auto it = styles_.find(name);
  if (it != styles_.end()) return it->second;
  std::lock_guard<std::mutex> lock(Res().mu);
  auto shared = Res().shared_styles.find(name);
  return shared == Res().shared_styles.end() ? std::string() : shared->second;
}

void CPaintManagerUI::AddSharedStyle(const std::string& name, const std::string& attributes) {
  std::lock_guard<std::mutex> lock(Res().mu);
  Res().shared_styles[name] = attributes;
}

void CPaintManagerUI::RemoveAllSharedStyles() {
  std::lock_guard<std::mutex> lock(Res().mu);
  Res().shared_styles.clear();
}

void CPaintManagerUI::SetInstancePath(const std::string& folder) {
  std::lock_guard<std::mutex> lock(Res().mu);
  Res().instance_path = WithSlash(folder);
}

std::string CPaintManagerUI::GetInstancePath() {
  std::lock_guard<std::mutex> lock(Res().mu);
  if (Res().instance_path.empty()) Res().instance_path = ProgramFolder();
  return Res().instance_path;
}

void CPaintManagerUI::SetResourcePath(const std::string& folder) {
  std::lock_guard<std::mutex> lock(Res().mu);
  Res().resource_path = WithSlash(folder);
}

std::string CPaintManagerUI::GetResourcePath() {
  std::lock_guard<std::mutex> lock(Res().mu);
  return Res().resource_path;
}

void CPaintManagerUI::SetResourceZip(const std::string& zip, bool) {
  // Layouts are read from the archive on every load (never cached), so a relative
  // name is kept and resolved against the program's folder.
  std::string path = zip;
  if (!path.empty() && path[0] != '/') path = GetInstancePath() + path;
  std::lock_guard<std::mutex> lock(Res().mu);
  Res().zip = zip.empty() ? std::string() : path;
}

void CPaintManagerUI::SetResourceZipData(std::shared_ptr<const std::string> data) {
  std::lock_guard<std::mutex> lock(Res().mu);
  Res().zip_data = std::move(data);
}

std::shared_ptr<const std::string> CPaintManagerUI::GetResourceZipData() {
  std::lock_guard<std::mutex> lock(Res().mu);
  return Res().zip_data;
}

std::string CPaintManagerUI::GetResourceZip() {
  std::lock_guard<std::mutex> lock(Res().mu);
  return Res().zip;
}

bool CPaintManagerUI::HasResourceFile(const std::string& name) {
  if (name.empty() || name.find("..") != std::string::npos) return false;
  if (auto zip_data = GetResourceZipData()) {
    MemoryZip mem;
    if (unzFile uf = OpenSkinZip(std::string(), zip_data, &mem)) {
      bool found = unzLocateFile(uf, name.c_str(), 1) == UNZ_OK || unzLocateFile(uf, ("skin/" + name).c_str(), 1) == UNZ_OK;
      unzClose(uf);
      if (found) return true;
    }
  }
  std::string zip = GetResourceZip();
  if (!zip.empty() && access(zip.c_str(), R_OK) == 0) {
    if (unzFile uf = unzOpen64(zip.c_str())) {
      bool found = unzLocateFile(uf, name.c_str(), 1) == UNZ_OK || unzLocateFile(uf, ("skin/" + name).c_str(), 1) == UNZ_OK;
      unzClose(uf);
      if (found) return true;
    }
  }
  std::string folder = GetResourcePath();
  if (folder.empty()) folder = GetInstancePath() + "skin/";
  return access((folder + name).c_str(), R_OK) == 0;
}

bool CPaintManagerUI::LoadResourceFile(const std::string& name, std::string* data) {
  if (name.empty() || !data) return false;
  if (name.find("..") != std::string::npos) {
    Log(rtc::LS_ERROR, "refusing the skin file name " + name);
    return false;
  }
  if (auto zip_data = GetResourceZipData(); zip_data && ReadZipEntry(std::string(), name, data, zip_data)) return true;
  std::string zip = GetResourceZip();
  if (!zip.empty() && access(zip.c_str(), R_OK) == 0 && ReadZipEntry(zip, name, data)) return true;
  std::string folder = GetResourcePath();
  if (folder.empty()) folder = GetInstancePath() + "skin/";
  struct stat st {};
  if (stat((folder + name).c_str(), &st) != 0) {
    Log(rtc::LS_ERROR, "skin file " + name + " not found (archive \"" + zip + "\", folder " + folder + ")");
    return false;
  }
  // Only regular files of a sane size: a FIFO or device would block or never end.
  if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > kMaxSkinFileSize) {
    Log(rtc::LS_ERROR, "skin file " + folder + name + " is not a regular file of at most " + SizeLimitText() + "; not read");
    return false;
  }
  std::ifstream in(folder + name, std::ios::binary);
  if (!in) {
    Log(rtc::LS_ERROR, "skin file " + folder + name + " cannot be read");
    return false;
  }
  // One byte more than the size seen: a file that grows meanwhile is cut at the limit.
  std::string text(static_cast<size_t>(st.st_size) + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  if (text.size() > kMaxSkinFileSize) {
    Log(rtc::LS_ERROR, "skin file " + folder + name + " grew beyond " + SizeLimitText() + "; not read");
    return false;
  }
  *data = std::move(text);
  return true;
}

void CPaintManagerUI::SetTextLookup(TextLookup lookup) {
  std::lock_guard<std::mutex> lock(Res().mu);
  Res().lookup = std::move(lookup);
}

bool CPaintManagerUI::LookupText(const std::string& key, std::string* text) {
  TextLookup lookup;
  {
    std::lock_guard<std::mutex> lock(Res().mu);
    lookup = Res().lookup;
  }
  return lookup && !key.empty() && lookup(key, text);
}

}  // namespace DuiLib
