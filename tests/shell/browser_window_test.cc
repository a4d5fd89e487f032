// The lobby browser as its user meets it: the built program on an X display of the test's
// own, its page served on 127.0.0.1, mouse and keys sent to the program's window by
// xdotool. Pages write what they see as console lines ("T ...") into the program's log.
#include <gtest/gtest.h>
#include <dirent.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "own_display.h"
#include "program_process.h"
#include "support/fake_speech_service.h"
#include "support/http_listen.h"
#include "support/process_tree.h"
#include "test_util.h"

using shell_test::HomeEnv;
using shell_test::OwnDisplay;
using shell_test::Process;
using shell_test::ReadFile;
using shell_test::ShellProgram;
using shell_test::TempDir;
using shell_test::WaitFor;
using shell_test::WriteFile;

namespace {

bool Installed(const char* path) { return access(path, X_OK) == 0; }

// Pages by path, changed while the server runs.
class Pages {
 public:
  Pages() {
    server_.Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (Endless(req, res)) return;
      auto it = pages_.find(req.path);
      if (it == pages_.end()) {
        res.status = 404;
        return;
      }
      accept_language_[req.path] = req.get_header_value("Accept-Language");
      res.set_content(it->second.first, it->second.second);
      if (it->second.second == "application/octet-stream")
        res.set_header("Content-Disposition", "attachment; filename=\"" + req.path.substr(1) + "\"");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    listening_ = tovel_test::ListenInThread(server_, thread_);
  }
  ~Pages() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  bool ok() const { return listening_ && port_ > 0; }
  void Put(const std::string& path, const std::string& body, const std::string& type = "text/html") {
    std::lock_guard<std::mutex> lock(mutex_);
    pages_[path] = {body, type};
  }
  // A download at `path` that the server goes on sending (a gigabyte, paced) until the
  // client stops taking it.
  void PutEndless(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    endless_.insert(path);
  }
  // Requests of the endless download, and transfers of it that have ended.
  int EndlessRequests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return endless_requests_;
  }
  int EndlessEnded() {
    std::lock_guard<std::mutex> lock(mutex_);
    return endless_ended_;
  }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  // The Accept-Language header of the last request of a page.
  std::string AcceptLanguage(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    return accept_language_[path];
  }

 private:
  // Under mutex_.
  bool Endless(const httplib::Request& req, httplib::Response& res) {
    if (!endless_.count(req.path)) return false;
    ++endless_requests_;
    res.set_header("Content-Disposition", "attachment; filename=\"" + req.path.substr(1) + "\"");
    // Ended (the releaser) when the client stops taking it.
    res.set_content_provider(
        size_t(1) << 30, "application/octet-stream",
        [](size_t, size_t length, httplib::DataSink& sink) {
          const std::string chunk(std::min<size_t>(length, 64 * 1024), 'e');
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
          return sink.write(chunk.data(), chunk.size());
        },
        [this](bool) {
          std::lock_guard<std::mutex> lock(mutex_);
          ++endless_ended_;
        });
    return true;
  }

  httplib::Server server_;
  std::thread thread_;
  std::mutex mutex_;
  std::map<std::string, std::pair<std::string, std::string>> pages_;
  std::map<std::string, std::string> accept_language_;
  std::set<std::string> endless_;
  int endless_requests_ = 0, endless_ended_ = 0;
  int port_ = 0;
  bool listening_ = false;
};

// The program on its own display, showing `page` in its main window.
class LobbyWindow {
 public:
  // `args` go before the page's; `env` adds to or replaces the test's environment.
  bool Start(const TempDir& home, const std::string& page, std::string* why, std::vector<std::string> args = {},
             const std::map<std::string, std::string>& env = {}) {
    if (!display_.Start(home / "xvfb.log")) {
      *why = "no display: " + ReadFile(home / "xvfb.log");
      return false;
    }
    mkdir((home / "run").c_str(), 0700);
    env_ = HomeEnv(home.path());
    for (const auto& [name, value] : env) env_[name] = value;
    args_ = std::move(args);
    saved_ = std::make_unique<shell_test::SavedEnvironment>(std::vector<std::string>{"DISPLAY", "XDG_RUNTIME_DIR"});
    setenv("DISPLAY", display_.name().c_str(), 1);
    setenv("XDG_RUNTIME_DIR", env_["XDG_RUNTIME_DIR"].c_str(), 1);
    WriteFile(home / "config.ini", config_);
    log_file_ = home / "data/tovel.shell/log/tovel_0";
    home_ = home.path();
    return Launch(page, why);
  }
  bool Launch(const std::string& page, std::string* why) {
    std::vector<std::string> args = args_;
    args.push_back("--config=" + home_ + "/config.ini");
    args.push_back("--url=" + page);
    program_ = std::make_unique<Process>(ShellProgram(), args, env_, home_ + "/program");
    if (!WaitFor([&] { return Log().find("T ready") != std::string::npos || !program_->Running(); }, 180) ||
        !program_->Running()) {
      *why = "the page did not come: " + Log() + program_->Err();
      return false;
    }
    auto found = display_.Xdo({"search", "--sync", "--onlyvisible", "--class", "tovel_wnd"});
    window_ = found.out.substr(0, found.out.find('\n'));
    if (found.exit_code != 0 || window_.empty()) {
      *why = "no main window: " + found.err;
      return false;
    }
    return true;
  }
  // The program's config.ini, set before Start.
  void SetConfig(std::string text) { config_ = std::move(text); }
  // What the program wrote to its standard error, once it has ended.
  const std::string& Err() const { return err_; }
  pid_t pid() const { return program_ ? program_->pid() : -1; }
  // Ends the program as a user closing the window would.
  int Close() {
    win32::WindowInfo main_window;
    if (!shell_test::FindWindowOf(program_->pid(), "tovel_wnd", &main_window) ||
        !win32::WindowRegistry::PostRequest(main_window, win32::kCloseWindow))
      return -2;
    int code = program_->Wait(120);
    err_ = program_->Err();
    program_.reset();
    return code;
  }
  std::string Log() const { return ReadFile(log_file_); }
  bool HasLine(const std::string& line, int seconds = 60) const {
    return WaitFor([&] { return Log().find("T " + line + "\n") != std::string::npos; }, seconds);
  }
  // A click in the page at page coordinates (the control lies under the 36-pixel title bar).
  void ClickPage(int x, int y, int clicks = 1) {
    display_.Xdo({"mousemove", "--window", window_, std::to_string(x), std::to_string(36 + y), "click", "--repeat",
                  std::to_string(clicks), "--delay", "80", "1"});
  }
  // The first visible window of an X class, waiting for it; "" when none came.
  std::string WindowOf(const std::string& cls) const {
    auto r = display_.Xdo({"search", "--sync", "--onlyvisible", "--class", cls});
    return r.exit_code == 0 ? r.out.substr(0, r.out.find('\n')) : std::string();
  }
  const OwnDisplay& display() const { return display_; }
  const std::string& window() const { return window_; }
  const std::string& home() const { return home_; }

 private:
  OwnDisplay display_;
  std::unique_ptr<shell_test::SavedEnvironment> saved_;
  std::map<std::string, std::string> env_;
  std::vector<std::string> args_;
  std::unique_ptr<Process> program_;
  std::string log_file_, home_, window_;
  std::string config_ = "[App]\n";
  std::string err_;
};

// The TCP ports that the descendants of the process `root` (its Chromium) listen on, as
// "address:port" in /proc/net's hexadecimal (127.0.0.1:9222 is "0100007F:2406").
std::set<std::string> ListeningPorts(pid_t root) {
  std::set<std::string> inodes;
  for (pid_t pid : tovel_test::Descendants(root))
    for (const std::string& link : tovel_test::DescriptorTargets(pid))
      if (link.rfind("socket:[", 0) == 0) inodes.insert(link.substr(8, link.size() - 9));
  std::set<std::string> ports;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::istringstream lines(ReadFile(table));
    std::string line;
    std::getline(lines, line);  // the header
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      if (state == "0A" && inodes.count(inode)) ports.insert(local);
    }
  }
  return ports;
}

#define REQUIRE_TOOLS()                                                                \
  for (const char* tool : {"/usr/bin/xdotool", "/usr/bin/Xvfb"})                       \
    if (!Installed(tool)) GTEST_SKIP() << "needs " << tool << " (scripts/install-deps.sh)"; \
  if (!Installed("/usr/bin/chromium")) GTEST_SKIP() << "needs the chromium package (headless Chromium)"

// The message box of the window layer is 420 pixels wide; its buttons (96 wide, 6 on each
// side) sit in the middle of its bottom row.
constexpr int kBoxWidth = 420, kButtonRowY = 164;
int ButtonX(int index, int count) { return (kBoxWidth - 108 * count) / 2 + 108 * index + 54; }

}  // namespace

// alert(), confirm() and prompt() are the window layer's modal message boxes: a click
// answers them, and a prompt's field takes what is typed.
TEST(BrowserWindowTest, PageDialogsAreMessageBoxesAClickAnswers) {
  REQUIRE_TOOLS();
  TempDir home;
  Pages pages;
  ASSERT_TRUE(pages.ok());
  pages.Put("/dialogs.html", R"(<body><script>
    const log = (s) => console.log('T ' + s);
    log('ready');
    setTimeout(() => {
      log('confirm ' + confirm('Leave the class?'));
      log('confirm ' + confirm('Really leave?'));
      log('prompt ' + prompt('Your name?', 'pat'));
      alert('Bye');
      log('alerted');
    }, 500);
  </script></body>)");
  LobbyWindow lobby;
  std::string why;
  ASSERT_TRUE(lobby.Start(home, pages.Url("/dialogs.html"), &why)) << why;

  auto answer = [&](int button, int buttons, const std::string& typed = "") {
    std::string box = lobby.WindowOf("MsgBox");
    ASSERT_FALSE(box.empty()) << lobby.Log();
    if (!typed.empty()) {
      lobby.display().Xdo({"windowfocus", "--sync", box});
      lobby.display().Xdo({"type", "--window", box, "--delay", "50", typed});
    }
    lobby.display().Xdo({"mousemove", "--window", box, std::to_string(ButtonX(button, buttons)),
                         std::to_string(kButtonRowY), "click", "1"});
  };
  answer(0, 2);
  EXPECT_TRUE(lobby.HasLine("confirm true")) << lobby.Log();
  answer(1, 2);
  EXPECT_TRUE(lobby.HasLine("confirm false")) << lobby.Log();
  answer(0, 2, "ly");
  EXPECT_TRUE(lobby.HasLine("prompt patly")) << lobby.Log();
  answer(0, 1);
  EXPECT_TRUE(lobby.HasLine("alerted")) << lobby.Log();
  EXPECT_EQ(lobby.Close(), 0) << lobby.Err();
}

// Keys sent to the program's window reach the page as a browser delivers them: keydown,
// keypress for characters, keyup, each with its key, code, keyCode and modifiers;
// editing shortcuts work in a field; F5 reloads; double and triple clicks and the wheel arrive.
TEST(BrowserWindowTest, KeysClicksAndTheWheelReachThePage) {
  REQUIRE_TOOLS();
  TempDir home;
  Pages pages;
  ASSERT_TRUE(pages.ok());
  pages.Put("/keys.html", R"(<body style="margin:0;height:3000px">
    <input id="i" style="position:absolute;left:10px;top:10px;width:300px;height:30px">
    <p id="p" style="position:absolute;left:10px;top:80px;font-size:20px">one two three</p>
    <script>
    const log = (s) => console.log('T ' + s);
    const mods = (e) => (e.ctrlKey ? 'C' : '') + (e.shiftKey ? 'S' : '') + (e.altKey ? 'A' : '');
    addEventListener('keydown', (e) => log('keydown ' + e.key + ' ' + e.code + ' ' + e.keyCode + ' ' + mods(e)), true);
    addEventListener('keypress', (e) => log('keypress ' + e.key + ' ' + e.charCode), true);
    addEventListener('keyup', (e) => log('keyup ' + e.key + ' ' + e.code + ' ' + e.keyCode), true);
    addEventListener('click', (e) => { if (e.detail > 1) log('click ' + e.detail); });
    addEventListener('dblclick', () => log('dblclick'));
    addEventListener('wheel', (e) => log('wheel ' + (e.deltaY > 0 ? 'down' : 'up')), {once: true});
    addEventListener('scroll', () => log('scrolled ' + scrollY));
    document.getElementById('i').addEventListener('input', (e) => log('value ' + e.target.value));
    log('ready ' + performance.getEntriesByType('navigation')[0].type);
  </script></body>)");
  LobbyWindow lobby;
  std::string why;
  ASSERT_TRUE(lobby.Start(home, pages.Url("/keys.html"), &why)) << why;
  const OwnDisplay& x = lobby.display();
  x.Xdo({"windowfocus", "--sync", lobby.window()});
  lobby.ClickPage(100, 25);  // into the field
  auto keys = [&](std::vector<std::string> names) {
    names.insert(names.begin(), {"key", "--delay", "60"});
    x.Xdo(names);
  };
  keys({"a", "shift+b"});
  EXPECT_TRUE(lobby.HasLine("value aB")) << lobby.Log();
  const char* kLines[] = {"keydown a KeyA 65 ", "keypress a 97", "keyup a KeyA 65",
                          "keydown Shift ShiftLeft 16 S", "keydown B KeyB 66 S", "keypress B 66"};
  for (const char* line : kLines) EXPECT_TRUE(lobby.HasLine(line, 10)) << line << "\n" << lobby.Log();
  // Shortcuts: select all, copy, then paste after the text.
  keys({"ctrl+a", "ctrl+c", "End", "ctrl+v"});
  EXPECT_TRUE(lobby.HasLine("keydown c KeyC 67 C", 10)) << lobby.Log();
  EXPECT_TRUE(lobby.HasLine("value aBaB")) << lobby.Log();
  keys({"Left", "Tab", "Delete", "Home", "End", "Return", "BackSpace"});
  const char* kNamed[] = {"keydown ArrowLeft ArrowLeft 37 ", "keyup ArrowLeft ArrowLeft 37", "keydown Tab Tab 9 ",
                          "keydown Delete Delete 46 ", "keydown Home Home 36 ", "keydown End End 35 ",
                          "keydown Enter Enter 13 ", "keypress Enter 13", "keydown Backspace Backspace 8 "};
  for (const char* line : kNamed) EXPECT_TRUE(lobby.HasLine(line, 10)) << line << "\n" << lobby.Log();
  // Tab took the focus out of the field and End scrolled the page down: Home scrolls it
  // back, and a click brings the focus back into the field.
  keys({"Home"});
  EXPECT_TRUE(lobby.HasLine("scrolled 0")) << lobby.Log();
  lobby.ClickPage(250, 25);
  keys({"z"});
  EXPECT_TRUE(lobby.HasLine("value aBaBz")) << lobby.Log();
  // Double and triple click on the text; the wheel.
  lobby.ClickPage(40, 95, 2);
  EXPECT_TRUE(lobby.HasLine("dblclick")) << lobby.Log();
  EXPECT_TRUE(lobby.HasLine("click 2", 10)) << lobby.Log();
  lobby.ClickPage(40, 95, 3);
  EXPECT_TRUE(lobby.HasLine("click 3")) << lobby.Log();
  x.Xdo({"mousemove", "--window", lobby.window(), "200", "300", "click", "5"});
  EXPECT_TRUE(lobby.HasLine("wheel down")) << lobby.Log();
  // F5 reloads the page.
  keys({"F5"});
  EXPECT_TRUE(lobby.HasLine("ready reload")) << lobby.Log();
  EXPECT_EQ(lobby.Close(), 0) << lobby.Err();
}

// Every key event of the page, in the order it came: a browser's order (keydown, keypress
// for a character, keyup), with the key's code and the modifiers held on each of them. F5
// reloads and is the program's: neither its press nor its release reaches a page.
TEST(BrowserWindowTest, KeysReachThePageInABrowsersOrder) {
  REQUIRE_TOOLS();
  TempDir home;
  Pages pages;
  ASSERT_TRUE(pages.ok());
  pages.Put("/order.html", R"(<body style="margin:0;height:600px">
    <input id="i" style="position:absolute;left:10px;top:10px;width:300px;height:30px">
    <script>
    const log = (s) => console.log('T ' + s);
    const mods = (e) => (e.ctrlKey ? 'C' : '') + (e.shiftKey ? 'S' : '') + (e.altKey ? 'A' : '');
    for (const type of ['keydown', 'keypress', 'keyup'])
      addEventListener(type, (e) => log('K ' + [e.type, e.key, e.code, e.keyCode, e.charCode, mods(e)].join(' ')), true);
    log('ready ' + performance.getEntriesByType('navigation')[0].type);
  </script></body>)");
  LobbyWindow lobby;
  std::string why;
  ASSERT_TRUE(lobby.Start(home, pages.Url("/order.html"), &why)) << why;
  const OwnDisplay& x = lobby.display();
  x.Xdo({"windowfocus", "--sync", lobby.window()});
  lobby.ClickPage(100, 25);  // into the field
  // The key lines of the page since `from` (a position in the log), up to the first
  // "K keyup <last>" line; waits for that line.
  auto events = [&](size_t from, const std::string& last) {
    std::vector<std::string> lines;
    WaitFor([&] {
      lines.clear();
      std::istringstream log(lobby.Log().substr(std::min(from, lobby.Log().size())));
      for (std::string line; std::getline(log, line);) {
        size_t at = line.find("T K ");
        if (at == std::string::npos) continue;
        lines.push_back(line.substr(at + 4));
        if (line.compare(at + 4, std::string::npos, "keyup " + last) == 0) return true;
      }
      return false;
    }, 60);
    return lines;
  };
  size_t from = lobby.Log().size();
  // Each press and release as its own X event, in this order.
  for (const char* step : {"key a", "keydown shift", "key b", "keyup shift", "key Return", "keydown ctrl",
                           "keydown shift", "key z", "keyup shift", "keyup ctrl", "key x"}) {
    std::string command = step;
    x.Xdo({command.substr(0, command.find(' ')), command.substr(command.find(' ') + 1)});
  }
  const std::vector<std::string> kTyped = {
      "keydown a KeyA 65 0 ",        "keypress a KeyA 97 97 ",      "keyup a KeyA 65 0 ",
      "keydown Shift ShiftLeft 16 0 S", "keydown B KeyB 66 0 S",   "keypress B KeyB 66 66 S",
      "keyup B KeyB 66 0 S",         "keyup Shift ShiftLeft 16 0 ", "keydown Enter Enter 13 0 ",
      "keypress Enter Enter 13 13 ", "keyup Enter Enter 13 0 ",
      "keydown Control ControlLeft 17 0 C", "keydown Shift ShiftLeft 16 0 CS", "keydown Z KeyZ 90 0 CS",
      "keyup Z KeyZ 90 0 CS",        "keyup Shift ShiftLeft 16 0 C", "keyup Control ControlLeft 17 0 ",
      "keydown x KeyX 88 0 ",        "keypress x KeyX 120 120 ",    "keyup x KeyX 88 0 "};
  EXPECT_EQ(events(from, "x KeyX 88 0 "), kTyped) << lobby.Log();
  // F5 held down reloads; its release does not reach the new page either.
  from = lobby.Log().size();
  x.Xdo({"keydown", "F5"});
  EXPECT_TRUE(lobby.HasLine("ready reload")) << lobby.Log();
  from = lobby.Log().find("T ready reload", from);
  x.Xdo({"keyup", "F5"});
  x.Xdo({"key", "y"});
  EXPECT_EQ(events(from, "y KeyY 89 0 "),
            (std::vector<std::string>{"keydown y KeyY 89 0 ", "keypress y KeyY 121 121 ", "keyup y KeyY 89 0 "}))
      << lobby.Log();
  EXPECT_EQ(lobby.Close(), 0) << lobby.Err();
}

// The prompt box's field takes Ctrl+A: what is typed then replaces the proposed text.
TEST(BrowserWindowTest, ThePromptFieldSelectsAllWithCtrlA) {
  REQUIRE_TOOLS();
  TempDir home;
  Pages pages;
  ASSERT_TRUE(pages.ok());
  pages.Put("/ask.html", R"(<script>
    console.log('T ready');
    setTimeout(() => {
      console.log('T prompt ' + prompt('Your name?', 'pat'));
      console.log('T prompt ' + prompt('And your class?', '3b'));
    }, 500);
  </script>)");
  LobbyWindow lobby;
  std::string why;
  ASSERT_TRUE(lobby.Start(home, pages.Url("/ask.html"), &why)) << why;
  const OwnDisplay& x = lobby.display();
  auto answer = [&](const std::vector<std::string>& keys) {
    std::string box = lobby.WindowOf("MsgBox");
    ASSERT_FALSE(box.empty()) << lobby.Log();
    x.Xdo({"windowfocus", "--sync", box});
    std::vector<std::string> args = {"key", "--window", box, "--delay", "60"};
    args.insert(args.end(), keys.begin(), keys.end());
    x.Xdo(args);
    x.Xdo({"mousemove", "--window", box, std::to_string(ButtonX(0, 2)), std::to_string(kButtonRowY), "click", "1"});
  };
  // Typed over the whole text; then Backspace clears the whole of it.
  answer({"ctrl+a", "shift+k", "i", "m"});
  EXPECT_TRUE(lobby.HasLine("prompt Kim")) << lobby.Log();
  answer({"ctrl+a", "BackSpace", "4", "a"});
  EXPECT_TRUE(lobby.HasLine("prompt 4a")) << lobby.Log();
  EXPECT_EQ(lobby.Close(), 0) << lobby.Err();
}

// The desktop's clipboard as seen by another X program (xclip): it sets it, and reads back
// what the program put there. Each text it sets is served by an xclip of its own until
// another program takes the clipboard.
class DesktopClipboard {
 public:
  explicit DesktopClipboard(const OwnDisplay& display, std::string folder)
      : display_(display), folder_(std::move(folder)) {}
  ~DesktopClipboard() {
    for (pid_t& pid : servers_) tovel_test::StopChild(&pid);
  }
  bool Set(const std::string& text) {
    std::string file = folder_ + "/clip" + std::to_string(servers_.size());
    WriteFile(file, text);
    servers_.push_back(tovel_test::SpawnServer({"/usr/bin/xclip", "-quiet", "-selection", "clipboard", "-i", file},
                                               file + ".log", {{"DISPLAY", display_.name()}}));
    return servers_.back() > 0 && WaitFor([&] { return Get() == text; }, 30);
  }
  std::string Get() const {
    auto r = shell_test::RunProgram("/usr/bin/xclip", {"-selection", "clipboard", "-o"}, {{"DISPLAY", display_.name()}},
                                    10000);
    return r.exit_code == 0 ? r.out : std::string();
  }
  // True once the clipboard holds `text` (what it held last otherwise).
  bool Holds(const std::string& text, std::string* last) const {
    return WaitFor([&] { return (*last = Get()) == text; }, 30);
  }

 private:
  const OwnDisplay& display_;
  std::string folder_;
  std::vector<pid_t> servers_;
};

// Copy, cut and paste shortcuts in the page go through the desktop's clipboard, in both
// directions: the page gets a paste event with the desktop's text; a copy of nothing
// leaves the desktop's clipboard as it was.
TEST(BrowserWindowTest, ClipboardShortcutsGoThroughTheDesktopsClipboard) {
  REQUIRE_TOOLS();
  if (!Installed("/usr/bin/xclip")) GTEST_SKIP() << "needs /usr/bin/xclip (scripts/install-deps.sh)";
  TempDir home;
  Pages pages;
  ASSERT_TRUE(pages.ok());
  pages.Put("/clip.html", R"(<body style="margin:0">
    <input id="i" style="position:absolute;left:10px;top:10px;width:400px;height:30px">
    <script>
    const log = (s) => console.log('T ' + s);
    document.addEventListener('paste', (e) => log('paste ' + e.clipboardData.getData('text/plain')));
    document.addEventListener('cut', () => log('cut'));
    document.getElementById('i').addEventListener('input', (e) => log('value [' + e.target.value + ']'));
    log('ready');
  </script></body>)");
  LobbyWindow lobby;
  std::string why;
  ASSERT_TRUE(lobby.Start(home, pages.Url("/clip.html"), &why)) << why;
  const OwnDisplay& x = lobby.display();
  DesktopClipboard desktop(x, home.path());
  x.Xdo({"windowfocus", "--sync", lobby.window()});
  lobby.ClickPage(100, 25);
  auto keys = [&](std::vector<std::string> names) {
    names.insert(names.begin(), {"key", "--delay", "80"});
    x.Xdo(names);
  };
  std::string last;
  // Desktop to page: the text another program offers, not ASCII only.
  ASSERT_TRUE(desktop.Set("Gr\u00fc\u00dfe aus dem Desktop")) << desktop.Get();
  keys({"ctrl+v"});
  EXPECT_TRUE(lobby.HasLine("paste Gr\u00fc\u00dfe aus dem Desktop")) << lobby.Log();
  EXPECT_TRUE(lobby.HasLine("value [Gr\u00fc\u00dfe aus dem Desktop]")) << lobby.Log();
  // Page to desktop: a copy of the whole field after a typed character.
  keys({"exclam", "ctrl+a", "ctrl+c"});
  EXPECT_TRUE(desktop.Holds("Gr\u00fc\u00dfe aus dem Desktop!", &last)) << last << "\n" << lobby.Log();
  // A copy with nothing selected keeps what another program put there since.
  ASSERT_TRUE(desktop.Set("kept")) << desktop.Get();
  keys({"End", "ctrl+c", "shift+Insert"});
  EXPECT_TRUE(lobby.HasLine("value [Gr\u00fc\u00dfe aus dem Desktop!kept]")) << lobby.Log();
  EXPECT_EQ(desktop.Get(), "kept");
  // A cut empties the field and leaves its text on the desktop; a paste brings it back.
  keys({"ctrl+a", "ctrl+x"});
  EXPECT_TRUE(lobby.HasLine("cut")) << lobby.Log();
  EXPECT_TRUE(lobby.HasLine("value []")) << lobby.Log();
  EXPECT_TRUE(desktop.Holds("Gr\u00fc\u00dfe aus dem Desktop!kept", &last)) << last << "\n" << lobby.Log();
  EXPECT_EQ(lobby.Close(), 0) << lobby.Err();
}

// A download a page starts, even unasked (no click), waits for the window layer's save
// box, which proposes a name no file has yet: "Save" keeps it beside a user's file of the
// same name without replacing it, the path can be changed in the box, "Cancel" saves nothing.
TEST(BrowserWindowTest, DownloadsAskWhereToSaveAndNeverReplaceAFile) {
  REQUIRE_TOOLS();
  TempDir home;
  Pages pages;
  ASSERT_TRUE(pages.ok());
  const std::string body(150000, 'd');
  pages.Put("/report.bin", body, "application/octet-stream");
  pages.Put("/get.html", R"(<body style="margin:0;height:600px"><script>
    document.body.addEventListener('click', () => { location.href = '/report.bin'; });
    console.log('T ready');
    location.href = '/report.bin';
  </script></body>)");
  const std::string docs = home / "Documents";
  mkdir(docs.c_str(), 0700);
  WriteFile(docs + "/report.bin", "the user's own");
  LobbyWindow lobby;
  std::string why;
  ASSERT_TRUE(lobby.Start(home, pages.Url("/get.html"), &why)) << why;
  struct Case {
    int button;         // 0 Save, 1 Cancel
    const char* typed;  // added to the proposed path
    const char* saved;  // the file it makes, or null
  };
  // What is typed goes after the proposed path: "report (1).bin" exists by the third.
  const Case kCases[] = {{0, "", "report (1).bin"}, {1, "", nullptr}, {0, ".copy", "report (2).bin.copy"}};
  bool first = true;
  for (const Case& c : kCases) {
    if (!first) lobby.ClickPage(200, 200);
    first = false;
    std::string box = lobby.WindowOf("MsgBox");
    ASSERT_FALSE(box.empty()) << lobby.Log();
    if (*c.typed) {
      lobby.display().Xdo({"windowfocus", "--sync", box});
      lobby.display().Xdo({"type", "--window", box, "--delay", "50", c.typed});
    }
    lobby.display().Xdo({"mousemove", "--window", box, std::to_string(ButtonX(c.button, 2)),
                         std::to_string(kButtonRowY), "click", "1"});
    // The box is gone before the next download asks.
    EXPECT_TRUE(WaitFor([&] { return lobby.display().Xdo({"search", "--onlyvisible", "--class", "MsgBox"}).out.empty(); },
                        30));
    if (c.saved) {
      EXPECT_TRUE(WaitFor([&] { return ReadFile(docs + "/" + c.saved) == body; }, 60))
          << c.saved << "\n" << lobby.Log() << ReadFile(home / "data/tovel.shell/log/cef.log");
    }
  }
  EXPECT_EQ(ReadFile(docs + "/report.bin"), "the user's own");
  std::vector<std::string> files;
  DIR* dir = opendir(docs.c_str());
  ASSERT_NE(dir, nullptr);
  while (dirent* e = readdir(dir))
    if (e->d_name[0] != '.') files.push_back(e->d_name);
  closedir(dir);
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"report (1).bin", "report (2).bin.copy", "report.bin"}));
  EXPECT_EQ(lobby.Close(), 0) << lobby.Err();
}

// "Cancel" in the save box stops a download still coming: the server sees the transfer end,
// nothing of it stays in the profile's download folder, and it is not fetched again.
TEST(BrowserWindowTest, CancelStopsADownloadAndLeavesNoPart) {
  REQUIRE_TOOLS();
  TempDir home;
  Pages pages;
  ASSERT_TRUE(pages.ok());
  pages.PutEndless("/lecture.mp4");
  pages.Put("/get.html", R"(<body style="margin:0;height:600px"><script>
    console.log('T ready');
    location.href = '/lecture.mp4';
  </script></body>)");
  LobbyWindow lobby;
  std::string why;
  ASSERT_TRUE(lobby.Start(home, pages.Url("/get.html"), &why)) << why;
  const std::string downloads = home / "data/tovel.shell/Cef/downloads";
  auto parts = [&] {
    std::vector<std::string> names;
    if (DIR* dir = opendir(downloads.c_str())) {
      while (dirent* e = readdir(dir))
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
      closedir(dir);
    }
    return names;
  };
  std::string box = lobby.WindowOf("MsgBox");
  ASSERT_FALSE(box.empty()) << lobby.Log();
  // Coming meanwhile, into the profile.
  ASSERT_TRUE(WaitFor([&] { return !parts().empty(); }, 60)) << lobby.Log();
  EXPECT_EQ(pages.EndlessEnded(), 0);
  lobby.display().Xdo({"mousemove", "--window", box, std::to_string(ButtonX(1, 2)), std::to_string(kButtonRowY),
                       "click", "1"});
  EXPECT_TRUE(WaitFor([&] { return pages.EndlessEnded() == 1; }, 60)) << "the transfer goes on\n" << lobby.Log();
  EXPECT_TRUE(WaitFor([&] { return parts().empty(); }, 60)) << ::testing::PrintToString(parts());
  EXPECT_EQ(lobby.Close(), 0) << lobby.Err();
  EXPECT_EQ(pages.EndlessRequests(), 1);
  struct stat st;
  EXPECT_NE(stat((home / "Documents/lecture.mp4").c_str(), &st), 0);
}

// The browser keeps one profile in the data folder between runs: a page's local storage
// survives a restart, and no folder of a run is left behind.
TEST(BrowserWindowTest, LocalStorageSurvivesARestartAndNoRunFolderStays) {
  REQUIRE_TOOLS();
  TempDir home;
  Pages pages;
  ASSERT_TRUE(pages.ok());
  pages.Put("/store.html", R"(<script>
    console.log('T stored ' + localStorage.getItem('login'));
    localStorage.setItem('login', 'kept-' + (Number(localStorage.getItem('runs') || 0) + 1));
    localStorage.setItem('runs', String(Number(localStorage.getItem('runs') || 0) + 1));
    console.log('T ready');
  </script>)");
  LobbyWindow lobby;
  std::string why;
  ASSERT_TRUE(lobby.Start(home, pages.Url("/store.html"), &why)) << why;
  EXPECT_TRUE(lobby.HasLine("stored null")) << lobby.Log();
  ASSERT_EQ(lobby.Close(), 0);
  ASSERT_TRUE(lobby.Launch(pages.Url("/store.html"), &why)) << why;
  EXPECT_TRUE(lobby.HasLine("stored kept-1")) << lobby.Log();
  ASSERT_EQ(lobby.Close(), 0);
  std::vector<std::string> left;
  DIR* dir = opendir((home / "data/tovel.shell/Cef").c_str());
  ASSERT_NE(dir, nullptr);
  while (dirent* e = readdir(dir))
    if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") left.push_back(e->d_name);
  closedir(dir);
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"profile", "profile.lock"}));
}

// The window's title follows the page's document.title.
TEST(BrowserWindowTest, WindowTitleFollowsThePage) {
  REQUIRE_TOOLS();
  TempDir home;
  Pages pages;
  ASSERT_TRUE(pages.ok());
  pages.Put("/title.html", R"(<head><title>First lobby</title></head><script>
    console.log('T ready');
    setTimeout(() => { document.title = 'Class 1234 \u00b7 waiting'; console.log('T retitled'); }, 1500);
  </script>)");
  LobbyWindow lobby;
  std::string why;
  ASSERT_TRUE(lobby.Start(home, pages.Url("/title.html"), &why)) << why;
  auto title_is = [&](const std::string& want) {
    std::string got;
    bool ok = WaitFor([&] {
      auto r = lobby.display().Xdo({"getwindowname", lobby.window()});
      got = r.out.substr(0, r.out.find('\n'));
      return got == want;
    }, 60);
    EXPECT_TRUE(ok) << "title \"" << got << "\", not \"" << want << "\"";
  };
  title_is("First lobby");
  EXPECT_TRUE(lobby.HasLine("retitled")) << lobby.Log();
  title_is("Class 1234 \u00b7 waiting");
  EXPECT_EQ(lobby.Close(), 0) << lobby.Err();
}

// A right click in the page shows the program's context menu; its "Refresh" reloads the page.
TEST(BrowserWindowTest, RightClickShowsTheProgramsMenu) {
  REQUIRE_TOOLS();
  TempDir home;
  Pages pages;
  ASSERT_TRUE(pages.ok());
  pages.Put("/menu.html", R"(<body style="margin:0;height:600px"><script>
    addEventListener('contextmenu', () => console.log('T contextmenu'));
    console.log('T ready ' + performance.getEntriesByType('navigation')[0].type);
  </script></body>)");
  LobbyWindow lobby;
  std::string why;
  ASSERT_TRUE(lobby.Start(home, pages.Url("/menu.html"), &why)) << why;
  lobby.display().Xdo({"mousemove", "--window", lobby.window(), "200", "236", "click", "3"});
  EXPECT_TRUE(lobby.HasLine("contextmenu")) << lobby.Log();
  std::string menu = lobby.WindowOf("PopupMenu");
  ASSERT_FALSE(menu.empty()) << lobby.Log();
  // Its only item without DevTools: "Refresh", the first row (28 pixels high).
  lobby.display().Xdo({"mousemove", "--window", menu, "30", "14", "click", "1"});
  EXPECT_TRUE(lobby.HasLine("ready reload")) << lobby.Log();
  EXPECT_EQ(lobby.Close(), 0) << lobby.Err();
}

// DevTools only when [App] DevTools allows them: then Chromium listens on one port, of
// 127.0.0.1 only, and the menu's "Show DevTools" or "Inspect Element" opens a second window of
// the program with Chromium's DevTools page for the lobby (its title names the page once it is
// connected); showing again raises that window, "Close DevTools" or its own close button
// closes it, and it goes with the program. Without the setting the menu has "Refresh" only
// and nothing of the program listens at all.
TEST(BrowserWindowTest, DevToolsOpenInAWindowOfTheirOwnOnlyWhenAllowed) {
  REQUIRE_TOOLS();
  constexpr int kRow = 28;  // height of a menu row
  enum Row { kRefresh, kShow, kClose, kInspect };
  for (bool allowed : {false, true}) {
    SCOPED_TRACE(allowed ? "DevTools=1" : "no DevTools setting");
    TempDir home;
    Pages pages;
    ASSERT_TRUE(pages.ok());
    pages.Put("/inspected.html", R"(<title>Lobby</title><body style="margin:0;height:600px"><script>
      console.log('T ready');
    </script></body>)");
    // The port file an earlier run left in the kept profile names a port nobody serves.
    const std::string profile = home / "data/tovel.shell/Cef/profile";
    const std::string port_file = profile + "/DevToolsActivePort";
    ASSERT_EQ(system(("mkdir -p '" + profile + "'").c_str()), 0);
    WriteFile(port_file, "9\n/devtools/browser/of-an-earlier-run\n");
    LobbyWindow lobby;
    lobby.SetConfig(allowed ? "[App]\nDevTools=1\n" : "[App]\n");
    std::string why;
    ASSERT_TRUE(lobby.Start(home, pages.Url("/inspected.html"), &why)) << why;
    const OwnDisplay& x = lobby.display();

    std::set<std::string> expected;
    if (allowed) {
      int port = atoi(ReadFile(port_file).c_str());
      ASSERT_GT(port, 9) << lobby.Log();
      char local[32];
      snprintf(local, sizeof(local), "0100007F:%04X", port);
      expected.insert(local);
    } else {
      EXPECT_NE(access(port_file.c_str(), F_OK), 0);
    }
    EXPECT_EQ(ListeningPorts(lobby.pid()), expected);

    // The menu at a right click, and a click on one of its rows.
    auto menu = [&](int row) {
      x.Xdo({"windowraise", lobby.window()});
      x.Xdo({"mousemove", "--window", lobby.window(), "200", "236", "click", "3"});
      std::string popup = lobby.WindowOf("PopupMenu");
      ASSERT_FALSE(popup.empty()) << lobby.Log();
      auto geometry = x.Xdo({"getwindowgeometry", popup});
      int width = 0, height = 0;
      size_t at = geometry.out.find("Geometry: ");
      ASSERT_NE(at, std::string::npos) << geometry.out;
      sscanf(geometry.out.c_str() + at, "Geometry: %dx%d", &width, &height);
      if (allowed)
        EXPECT_GE(height, 4 * kRow) << geometry.out;
      else
        EXPECT_LT(height, 2 * kRow) << geometry.out;
      x.Xdo({"mousemove", "--window", popup, "30", std::to_string(row * kRow + kRow / 2), "click", "1"});
    };
    auto devtools_windows = [&] {
      auto r = x.Xdo({"search", "--onlyvisible", "--class", "DevTools"});
      std::vector<std::string> found;
      std::istringstream lines(r.out);
      for (std::string w; std::getline(lines, w);)
        if (!w.empty()) found.push_back(w);
      return found;
    };
    if (!allowed) {
      menu(kRefresh);
      EXPECT_TRUE(lobby.HasLine("ready")) << lobby.Log();
      EXPECT_TRUE(devtools_windows().empty());
      EXPECT_EQ(lobby.Close(), 0) << lobby.Err();
      continue;
    }
    // Shown: a window of the program whose page is DevTools inspecting the lobby.
    auto shown = [&](int row) -> std::string {
      menu(row);
      std::string w = lobby.WindowOf("DevTools");
      if (w.empty()) return w;
      std::string title;
      bool connected = WaitFor([&] {
        auto r = x.Xdo({"getwindowname", w});
        title = r.out.substr(0, r.out.find('\n'));
        return title.rfind("DevTools - ", 0) == 0 && title.find("/inspected.html") != std::string::npos;
      }, 60);
      EXPECT_TRUE(connected) << "title \"" << title << "\"\n" << lobby.Log();
      return w;
    };
    auto gone = [&] { return WaitFor([&] { return devtools_windows().empty(); }, 30); };
    std::string first = shown(kShow);
    ASSERT_FALSE(first.empty()) << lobby.Log();
    win32::WindowInfo info;
    EXPECT_TRUE(shell_test::FindWindowOf(lobby.pid(), "DevTools", &info)) << "not a window of the program";
    // Again: the same window, raised; no second one.
    menu(kShow);
    EXPECT_TRUE(WaitFor([&] { return lobby.Log().find("DevTools raised") != std::string::npos; }, 30)) << lobby.Log();
    EXPECT_EQ(devtools_windows(), std::vector<std::string>{first});
    menu(kClose);
    EXPECT_TRUE(gone()) << lobby.Log();
    // Inspect Element opens it as well; its close button closes it.
    std::string second = shown(kInspect);
    ASSERT_FALSE(second.empty()) << lobby.Log();
    x.Xdo({"mousemove", "--window", second, "984", "16", "click", "1"});
    EXPECT_TRUE(gone()) << lobby.Log();
    // Open when the program ends: it ends in order all the same.
    ASSERT_FALSE(shown(kShow).empty()) << lobby.Log();
    EXPECT_EQ(lobby.Close(), 0) << lobby.Err();
    EXPECT_TRUE(gone());
  }
}

// A page that asks before it is left: the question is the window layer's message box;
// "Stay" keeps the page, "Leave" lets it go.
TEST(BrowserWindowTest, LeavingAPageThatAsksIsTheUsersChoice) {
  REQUIRE_TOOLS();
  TempDir home;
  Pages pages;
  ASSERT_TRUE(pages.ok());
  pages.Put("/ask.html", R"(<body style="margin:0;height:600px"><script>
    let tries = 0;
    addEventListener('beforeunload', (e) => { e.preventDefault(); e.returnValue = 'unsaved'; });
    document.body.addEventListener('click', () => {
      console.log('T leaving ' + (++tries));
      location.href = '/other.html';
      setTimeout(() => console.log('T still here ' + tries), 0);
    });
    console.log('T ready');
  </script></body>)");
  pages.Put("/other.html", "<script>console.log('T other page')</script>");
  LobbyWindow lobby;
  std::string why;
  ASSERT_TRUE(lobby.Start(home, pages.Url("/ask.html"), &why)) << why;
  auto answer = [&](int button) {
    std::string box = lobby.WindowOf("MsgBox");
    ASSERT_FALSE(box.empty()) << lobby.Log();
    lobby.display().Xdo({"mousemove", "--window", box, std::to_string(ButtonX(button, 2)),
                         std::to_string(kButtonRowY), "click", "1"});
  };
  lobby.ClickPage(200, 200);
  EXPECT_TRUE(lobby.HasLine("leaving 1")) << lobby.Log();
  answer(1);  // Stay
  EXPECT_TRUE(lobby.HasLine("still here 1")) << lobby.Log();
  lobby.ClickPage(200, 200);
  EXPECT_TRUE(lobby.HasLine("leaving 2")) << lobby.Log();
  answer(0);  // Leave
  EXPECT_TRUE(lobby.HasLine("other page")) << lobby.Log();
  EXPECT_EQ(lobby.Close(), 0) << lobby.Err();
}

// Pages see the interface language as the browser's: the one chosen for the client mode
// in config.json, else the user's locale (English is Chromium's "en-US"); the page's
// navigator.language and the Accept-Language its server gets both say it.
TEST(BrowserWindowTest, PagesSeeTheConfiguredLanguage) {
  REQUIRE_TOOLS();
  struct Case {
    const char* settings;  // config.json, "" for none
    const char* locale;    // LANG of the user
    const char* language;  // navigator.language
    const char* accept;    // start of Accept-Language
  };
  const Case kCases[] = {
      {R"({"Lang":{"teacher":"zh-CN"}})", "en_US.UTF-8", "zh-CN", "zh-CN"},
      {R"({"Lang":{"teacher":"en"}})", "zh_CN.UTF-8", "en-US", "en-US"},
      {"", "zh_CN.UTF-8", "zh-CN", "zh-CN"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.settings) + " " + c.locale);
    TempDir home;
    Pages pages;
    ASSERT_TRUE(pages.ok());
    pages.Put("/lang.html", R"(<script>
      console.log('T language ' + navigator.language + ' ' + navigator.languages.join(','));
      console.log('T ready');
    </script>)");
    if (*c.settings) {
      mkdir((home / "config").c_str(), 0700);
      mkdir((home / "config/tovel.shell").c_str(), 0700);
      WriteFile(home / "config/tovel.shell/config.json", c.settings);
    }
    LobbyWindow lobby;
    std::string why;
    ASSERT_TRUE(lobby.Start(home, pages.Url("/lang.html"), &why, {"--CliMode=teacher"}, {{"LANG", c.locale}})) << why;
    std::string log = lobby.Log();
    size_t at = log.find("T language ");
    ASSERT_NE(at, std::string::npos) << log;
    std::string line = log.substr(at + 11, log.find('\n', at) - at - 11);
    EXPECT_EQ(line.substr(0, line.find(' ')), c.language) << line << "\n" << log;
    EXPECT_EQ(pages.AcceptLanguage("/lang.html").rfind(c.accept, 0), 0u) << pages.AcceptLanguage("/lang.html");
    EXPECT_EQ(lobby.Close(), 0) << lobby.Err();
  }
}

// A page starts the streaming recogniser with an MP3 copy of what it hears: the copy is
// allowed (in the program's data folder), the service gets the sound, and the copy, once
// the page stops the recogniser, is an MP3 file.
TEST(BrowserWindowTest, APageStartsARecogniserWithAnMp3Copy) {
  REQUIRE_TOOLS();
  TempDir home;
  Pages pages;
  ASSERT_TRUE(pages.ok());
  tovel_test::FakeSpeechService service;
  ASSERT_TRUE(service.Start());
  const std::string copy = home / "data/tovel.shell/heard.mp3";
  pages.Put("/speak.html", R"(<body style="margin:0;height:600px"><script>
    const log = (s) => console.log('T ' + s);
    let id = 0;
    TLInvoke({name: 'TLRecognizer.Init', args: [')" + service.url("/stream") + R"('], onSuccess: (v) => log('init ' + v)});
    TLInvoke({name: 'TLRecognizer.Start', args: [')" + copy + R"('],
              onSuccess: (v) => { id = v; log('started'); }, onFailure: (c, t) => log('refused ' + c + ' ' + t)});
    document.body.addEventListener('click', () =>
        TLInvoke({name: 'TLRecognizer.Stop', args: [id], onSuccess: (v) => log('stopped ' + v)}));
    log('ready');
  </script></body>)");
  LobbyWindow lobby;
  lobby.SetConfig("[App]\n[Speech]\nServiceHosts=127.0.0.1\n");
  std::string why;
  ASSERT_TRUE(lobby.Start(home, pages.Url("/speak.html"), &why)) << why;
  EXPECT_TRUE(lobby.HasLine("init true")) << lobby.Log();
  ASSERT_TRUE(lobby.HasLine("started")) << lobby.Log();
  // Sound goes to the service, and into the copy.
  ASSERT_TRUE(service.WaitForConnections(1, 60000)) << lobby.Log();
  auto sent = [&] {
    size_t bytes = 0;
    for (const auto& f : service.frames()) bytes += f.opcode == 2 ? f.payload.size() : 0;
    return bytes;
  };
  struct stat st;
  EXPECT_TRUE(WaitFor([&] { return sent() > 8000 && stat(copy.c_str(), &st) == 0 && st.st_size > 8000; }, 60))
      << sent() << "\n" << lobby.Log();
  lobby.ClickPage(200, 200);
  EXPECT_TRUE(lobby.HasLine("stopped true")) << lobby.Log();
  auto probe = shell_test::RunProgram(
      "/usr/bin/ffprobe", {"-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0", copy}, {}, 60000);
  EXPECT_EQ(probe.out, "mp3\n") << probe.err;
  EXPECT_EQ(lobby.Close(), 0) << lobby.Err();
}
