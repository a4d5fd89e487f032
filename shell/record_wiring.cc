/*
 * Starts and stops three kinds of recording: the record button's, the capture test and the class
 * recording. The button and the class use JanusDevice and are tracked by an id, the button's in
 * g_record_id and the class's by the caller; the capture test keeps a ScreenCaptureFlv object and
 * asks it whether it runs. Before either JanusDevice recording starts, its folder must exist and
 * is added to the allowed folders. A failed start is logged and no recording is noted.
 */
#include "record_wiring.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <thread>
#include <vector>

#include "duilib/UIlib.h"
#include "janus_config.h"
#include "lang.h"
#include "module_path.h"
#include "safe_file_name.h"
#include "tovel_dui/base_top_dialog.h"
#include "tovel_dui/msg_box.h"
#include "tovel_rtc/capture/screen_capture_flv.h"
#include "tovel_rtc/devices/janus_device_api.h"
#include "tovel_rtc/record/record_path.h"
#include "tovel_rtc/room/janus_room_api.h"
#include "webrtc/base/logging.h"
// Last: its macros would clash with the headers above.
#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3.h>
#include <GLFW/glfw3native.h>

extern char** environ;

namespace {

// Positive while the button's recording runs, 0 otherwise. It is set only after a successful
// start, so it also decides what the next press does.
int g_record_id = 0;
constexpr size_t kMaxPath = 260;

bool IsFolder(const std::string& path) {
  struct stat st;
  return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The user's choice of folder joins the folders recordings may be written to.
void AllowRecordFolder(const std::string& folder) {
  std::vector<std::string> folders = tovel_rtc::GetRecordFolders();
  if (std::find(folders.begin(), folders.end(), folder) != folders.end()) return;
  folders.push_back(folder);
  tovel_rtc::SetRecordFolders(folders);
}

// "<folder>/<subject>_MMDD_HHMMSS.<format>"; empty when it does not fit.
std::string RecordPath(const std::string& folder, const std::string& subject, const std::string& format) {
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  char buffer[kMaxPath];
  // tm_mon counts from 0. With folder "/rec", subject "window" and format "flv" on 5 March at
  // 14:07:09 this gives "/rec/window_0305_140709.flv".
  int len = std::snprintf(buffer, sizeof(buffer), "%s/%s_%02d%02d_%02d%02d%02d.%s", folder.c_str(), subject.c_str(),
                          local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, format.c_str());
  // snprintf returns the length the whole text needs, so 260 or more means it was cut; a shortened
  // path would lose its extension.
  if (len < 0 || static_cast<size_t>(len) >= sizeof(buffer)) return std::string();
  return buffer;
}

unsigned long MainWindowX11Id() {
  return DuiLib::GetX11WindowId(tovel_dui::BaseTopDialog::MainWindowHandle());
}

void OpenWithDesktop(const std::string& path) {
  const char* argv[] = {"xdg-open", path.c_str(), nullptr};
  pid_t pid = 0;
  // The desktop's program gets standard input, output and error only: a descriptor of
  // this process held open by it could keep a waiting thread here waiting.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  const int rc = posix_spawnp(&pid, "xdg-open", &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    LOG(LS_WARNING) << "the recording cannot be opened: xdg-open does not start";
    return;
  }
  // Someone has to wait for the child or it stays a zombie; a detached thread does so without
  // holding up the caller.
  std::thread([pid] {
    int status = 0;
    waitpid(pid, &status, 0);
  }).detach();
}

}  // namespace

std::string DefaultRecordFolder() {
  const char* home = std::getenv("HOME");
  std::string base = home && *home ? home : "/tmp";
  const char* docs = std::getenv("XDG_DOCUMENTS_DIR");
  // The variable counts only if it names an existing folder. The fallback base is not checked
  // here; ToggleMainWindowRecord does that before recording.
  if (docs && IsFolder(docs)) return docs;
  if (IsFolder(base + "/Documents")) return base + "/Documents";
  return base;
}

int MainWindowRecordId() { return g_record_id; }

void ToggleMainWindowRecord(DuiLib::CControlUI* button) {
  tovel_rtc::JanusDevice* device = tovel_rtc::JanusDevice::GetInstance();
  if (g_record_id != 0) {
    device->StopCapture(g_record_id);
    LOG(LS_INFO) << "recording " << g_record_id << " stopped";
    if (button) button->SetText(GetLocalizedString("record"));
    g_record_id = 0;
    return;
  }
  JanusConfig& config = UserConfig();
  auto str = [&](const char* key, const std::string& def) {
    // The null default tells a missing key from one stored as empty; only the missing one is
    // written back.
    const char* v = config.GetStr("Record", key, nullptr);
    if (!v) config.SetStr("Record", key, def.c_str());  // missing keys are stored with their defaults
    return std::string(v ? v : def);
  };
  std::string folder = str("SaveDir", DefaultRecordFolder());
  std::string format = str("Format", "flv");
  if (format.empty() || std::string("flv.mp4.m3u8").find(format) == std::string::npos) format = "flv";
  int video_bit_rate = config.GetInt("Record", "VideoBitRate", 512000);
  int audio_bit_rate = config.GetInt("Record", "AudioBitRate", 32768);
  int max_width = config.GetInt("Record", "MaxWidth", 1440);
  int max_height = config.GetInt("Record", "MaxHeight", 1024);
  int fps = config.GetInt("Record", "Fps", 25);
  int audio_mode = config.GetInt("Record", "AudioMode", 3);
  // Any value but 0 records the main window; 0 records the screen.
  bool window = config.GetInt("Record", "CaptureMode", 1) != 0;

  if (!IsFolder(folder)) {
    LOG(LS_ERROR) << "the recording folder " << folder << " (config.json Record/SaveDir) is not a folder";
    return;
  }
  AllowRecordFolder(folder);
  const char* teacher = tovel_rtc::RoomService::GetConfigArgs("teacherName");
  // The teacher's name becomes part of the file name, so separators in it must go. A missing or
  // unusable name falls back to "window" or "screen".
  std::string subject = SafeFileName(teacher ? teacher : "", window ? "window" : "screen");
  std::string path = RecordPath(folder, subject, format);
  if (path.empty()) {
    LOG(LS_ERROR) << "the recording folder's path is too long: " << folder;
    return;
  }
  int id = window ? device->StartWindow(path.c_str(), audio_mode, fps, max_width, max_height, video_bit_rate,
                                        audio_bit_rate, static_cast<int>(MainWindowX11Id()))
                  : device->StartScreen(path.c_str(), audio_mode, fps, max_width, max_height, video_bit_rate,
                                        audio_bit_rate, 0);
  // Ids are positive; anything else must not reach g_record_id, where a nonzero value means
  // running.
  if (id <= 0) {
    LOG(LS_ERROR) << "the recording to " << path << " did not start (" << id << ")";
    return;
  }
  g_record_id = id;
  LOG(LS_INFO) << "recording " << id << " to " << path;
  if (button) button->SetText(GetLocalizedString("RECORDING"));
}

std::string CaptureTestPath() { return GetWritablePath() + "capture_test.flv"; }

void ToggleCaptureTest() {
  // Static, so the object outlives the call that starts it and the next call can find it running
  // and stop it.
  static std::unique_ptr<tovel_rtc::ScreenCaptureFlv> capture;
  if (!capture) capture = std::make_unique<tovel_rtc::ScreenCaptureFlv>(25, 800000, 8000);
  std::string path = CaptureTestPath();
  if (capture->running()) {
    capture->Stop();
    LOG(LS_INFO) << "capture test written to " << path;
    tovel_dui::MsgBox box("录制完成", "是否打开文件", true);
    box.AddButton("是", 1);
    box.AddButton("否", 2);
    // 1 is the value given to the first button; every other result leaves the file unopened.
    if (box.Show(tovel_dui::BaseTopDialog::MainWindowHandle(), 0) == 1) OpenWithDesktop(path);
    return;
  }
  tovel_rtc::JanusDevice* device = tovel_rtc::JanusDevice::GetInstance();
  // The microphone is attached only after the window was accepted; either failure ends the call
  // before Start.
  if (!capture->SelectWindow(static_cast<int>(MainWindowX11Id())) ||
      !capture->SetAudio(tovel_rtc::ACM_MIC, device->GetAudioDeviceModule())) {
    LOG(LS_ERROR) << "the capture test cannot take the main window and the microphone";
    return;
  }
  int rc = capture->Start(path.c_str());
  // Unlike the ids above, 0 counts as success here.
  if (rc < 0)
    LOG(LS_ERROR) << "the capture test cannot write " << path << " (" << rc << ")";
  else
    LOG(LS_INFO) << "capture test writing " << path;
}

uint32_t StartClassRecording(const std::string& path, int audio_mode, int fps, int max_width, int max_height,
                             int video_bit_rate, int audio_bit_rate, GLFWwindow* view) {
  // A null view also ends up as 0, so one test covers both cases.
  unsigned long x11_window = view ? glfwGetX11Window(view) : 0;
  if (x11_window == 0) {
    LOG(LS_ERROR) << "class recording: the engine view has no window";
    return 0;
  }
  // "/rec/a.flv" is checked as "/rec"; a bare file name means the current folder.
  size_t slash = path.rfind('/');
  std::string folder = slash == std::string::npos ? std::string(".") : path.substr(0, slash);
  if (!IsFolder(folder)) {
    LOG(LS_ERROR) << "class recording: " << folder << " (config.json Record/SaveDir) is not a folder";
    return 0;
  }
  AllowRecordFolder(folder);
  int id = tovel_rtc::JanusDevice::GetInstance()->StartWindow(path.c_str(), audio_mode, fps, max_width, max_height,
                                                              video_bit_rate, audio_bit_rate,
                                                              static_cast<int>(x11_window));
  // Negative codes become 0 here, because the unsigned result could not show them as errors.
  if (id <= 0) {
    LOG(LS_ERROR) << "class recording to " << path << " did not start (" << id << ")";
    return 0;
  }
  LOG(LS_INFO) << "class recording " << id << " to " << path;
  return static_cast<uint32_t>(id);
}

void StopClassRecording(uint32_t id) {
  tovel_rtc::JanusDevice::GetInstance()->StopCapture(static_cast<int>(id));
  LOG(LS_INFO) << "class recording " << id << " stopped";
}
