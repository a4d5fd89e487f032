// The browser side's request dispatch: a message of a trusted page, as the renderer side
// would send it, with entries of any type and shape, through the client's message entry
// (TLInvoke and the router's queries) to the request table and its argument readers. The
// page's files stay in a folder of the fuzzer's own; requests that reach beyond the process
// (programs, the network, devices, speech services) are not among the names it picks.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "include/cef_app.h"
#include "include/cef_in_process.h"
#include "platform/CCFileUtils.h"
#include "support/fuzz_input.h"
#include "tovel_cef/bridge_origins.h"
#include "tovel_cef/cef_handler.h"
#include "tovel_cef/page_paths.h"
#include "tovel_cef/tl_cef_app.h"
#include "ui_thread_call.h"

namespace {

// Requests whose effects stay in the process and its page folder.
const char* const kNames[] = {
    "RoomService.SetConfigArgs", "RoomService.GetConfigArgs", "RoomService.ClearConfigArgs",
    "RoomService.isInRoom",      "RoomService.UploadLog",     "App.VersionString",
    "App.VersionNumber",         "App.ClientMode",            "App.Channel",
    "App.Url",                   "App.LangID",                "App.DeviceID",
    "App.CountryName",           "SysInfo.GetCpuVendor",      "SysInfo.GetCpuCount",
    "SysInfo.GetProcessName",    "SysInfo.GetMemorySize",     "Permisssion.isRestrcited",
    "Permisssion.GoTo",          "Permisssion.openSetting",   "dispatchmessageToLua",
    "getWriteAblePath",          "fullPathForFilename",       "getAppPath",
    "FileController.listFiles",  "FileController.removeFile", "FileController.removeDirectory",
    "FileController.createDirectory", "FileController.getFileSize", "FileController.isDirectoryExist",
    "FileController.isFileExist", "isFileExist",              "CocosController.getBase64FromFile",
    "CocosController.getDataFromFile", "CocosController.writeFile", "TLRecognizer.Init",
    "TLRecognizer.Stop",         "lls.Init",                  "BaiduSpeechController.cancel",
    "BaiduSpeechController.feed", "BaiduSpeechController.stop", "BaiduSpeechController.destory",
};
constexpr size_t kNameCount = sizeof(kNames) / sizeof(kNames[0]);

const char kPage[] = "http://127.0.0.1:8000/lobby.html";

std::string Folder() { return "/tmp/request_dispatch_fuzzer_" + std::to_string(getpid()) + "/"; }

// The library on the in-process back end and one page of the trusted start page.
CefRefPtr<CefBrowser> TrustedPage() {
  static CefRefPtr<CefBrowser> page = [] {
    std::filesystem::remove_all(Folder());
    std::filesystem::create_directories(Folder() + "w");
    std::filesystem::create_directories(Folder() + "p");
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(Folder(), ec);
    });
    tovel_cef::SetPageRoots(Folder() + "w/", Folder() + "p/");
    cocos2d::FileUtils::getInstance()->setWritablePath(Folder() + "w/");
    tovel_cef::GetBridgeTrust().AddStartPage(kPage);
    CefSettings settings;
    settings.backend = CefBackend::kInProcess;
    settings.log_file = Folder() + "cef.log";
    static char arg0[] = "request_dispatch_fuzzer";
    static char* argv[] = {arg0, nullptr};
    if (!CefInitialize(CefMainArgs(1, argv), settings, new tovel_cef::TLCefApp(), nullptr)) abort();
    CefRefPtr<CefBrowser> b;
    cef_test::RunOnUiThread([&] { b = tovel_cef::CreateBrowser(kPage, CefWindowInfo()); });
    if (!b) abort();
    while (cef_in_process::LoadCount(b) < 1) usleep(1000);
    return b;
  }();
  return page;
}

// One entry of any type at `index`; lists nest a few levels deep.
void PutValue(fuzz_support::Input& in, CefListValue& list, size_t index, int depth) {
  switch (in.Byte() % 8) {
    case 0:
      list.SetNull(index);
      break;
    case 1:
      list.SetBool(index, in.Byte() & 1);
      break;
    case 2: {
      uint32_t v = 0;
      for (int i = 0; i < 4; ++i) v = (v << 8) | in.Byte();
      list.SetInt(index, static_cast<int>(v));
      break;
    }
    case 3:
      list.SetDouble(index, in.Number());
      break;
    case 4:
    case 5:
      list.SetString(index, in.Bytes(in.Byte()));
      break;
    case 6: {
      if (depth > 3) {
        list.SetNull(index);
        break;
      }
      CefRefPtr<CefListValue> inner = CefListValue::Create();
      size_t n = in.Byte() % 6;
      for (size_t i = 0; i < n; ++i) PutValue(in, *inner, i, depth + 1);
      list.SetList(index, inner);
      break;
    }
    default: {
      std::string bytes = in.Bytes(in.Byte());
      list.SetBinary(index, std::vector<uint8_t>(bytes.begin(), bytes.end()));
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CefRefPtr<CefBrowser> page = TrustedPage();
  fuzz_support::Input in(data, size);
  const uint8_t kind = in.Byte();
  CefRefPtr<CefProcessMessage> message;
  if (kind % 4 == 3) {
    // A router query: id, request text, persistence, each of any type.
    message = CefProcessMessage::Create("cefQueryMsg");
    for (size_t i = 0; i < 3 && in.More(); ++i) PutValue(in, *message->GetArgumentList(), i, 0);
  } else {
    // TLInvoke: [id, [name, arguments...]], where the shape itself may be wrong.
    message = CefProcessMessage::Create("TLInvoke");
    CefRefPtr<CefListValue> args = message->GetArgumentList();
    if (kind % 4 == 2) {
      for (size_t i = 0; i < 3 && in.More(); ++i) PutValue(in, *args, i, 0);
    } else {
      args->SetInt(0, static_cast<int>(in.Byte()));
      CefRefPtr<CefListValue> request = CefListValue::Create();
      const uint8_t pick = in.Byte();
      if (pick < kNameCount * 5)
        request->SetString(0, kNames[pick % kNameCount]);
      else
        request->SetString(0, in.Bytes(in.Byte() % 40));
      size_t n = in.Byte() % 6;
      for (size_t i = 1; i <= n; ++i) PutValue(in, *request, i, 1);
      args->SetList(1, request);
    }
  }
  cef_test::RunOnUiThread([&] {
    tovel_cef::CefHandler::GetInstance()->OnProcessMessageReceived(page, page->GetMainFrame(), PID_RENDERER, message);
  });
  cef_in_process::Flush();
  return 0;
}
