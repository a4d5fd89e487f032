// Any bytes as config.ini / lang.ini, as config.json and as the userdata file pages write:
// nothing crashes, lookups keep working.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "ini.h"
#include "janus_config.h"
#include "log_upload.h"
#include "webrtc/base/logging.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  rtc::LogMessage::LogToDebug(rtc::LS_NONE);
  std::string base = "/tmp/tovel_settings_fuzz_" + std::to_string(getpid());
  std::string in = base + ".in", out = base + ".out";
  FILE* f = fopen(in.c_str(), "wb");
  if (!f) return 0;
  fwrite(data, 1, size, f);
  fclose(f);
  {
    CIni ini(in.c_str());
    ini.GetInt("App", "testMode", 0);
    ini.GetStr("App", "clientMode", "student");
    ini.SetStr("App", "Title", "x");
    ini.Save(out.c_str());
    CIni again(out.c_str());
    again.GetStr("App", "Title", nullptr);
  }
  {
    JanusConfig cfg(false);
    cfg.load(in);
    cfg.GetInt("Video", "fps", 15);
    cfg.GetStr("Lang", "student", "");
    cfg.SetInt("Audio", "VolIn", 3);
    cfg.SetStr("Device", "Camera", "cam");
    cfg.save(out);
  }
  {
    // The log upload reads the user's name from <writable folder>/userdata.
    std::string userdata = base + ".userdata";
    if (rename(in.c_str(), userdata.c_str()) == 0) {
      ReadStoredUserName(base + ".");
      unlink(userdata.c_str());
    }
  }
  unlink(in.c_str());
  unlink(out.c_str());
  return 0;
}
