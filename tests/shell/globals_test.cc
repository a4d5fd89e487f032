// Start values of the shell's process-wide values, as seen before any test changes them.
#include <gtest/gtest.h>

#include "client_mode.h"
#include "common.h"
#include "lang.h"
#include "log_view_stream.h"

namespace {

// Copies the process-wide values into one shared record before the first test runs, then checks
// that record. Tests in the same program change the globals, so reading them inside the test would
// make the result depend on test order.
struct StartValues {
  std::string channel, cache_folder, log_folder, lang_id, expected_lang_id;
  // These defaults are the opposite of what is expected, so a capture that did not run fails the
  // test.
  int client_type = -1;
  bool test = true, intergration = true, help = true;
  std::string cli_mode, url, config;
};

StartValues& Seen() {
  static StartValues v;
  return v;
}

// Runs before the first test.
class CaptureStartValues : public ::testing::Environment {
 public:
  void SetUp() override {
    StartValues& v = Seen();
    v.channel = GetChannel();
    v.cache_folder = GetCacheFolder();
    v.log_folder = GetLogFolder();
    // Read before InitLangId is called, so that call cannot influence it.
    v.lang_id = GetLangId();
    v.expected_lang_id = InitLangId();
    v.client_type = GetClientType();
    v.test = FLAG_test;
    v.intergration = FLAG_intergration;
    v.help = FLAG_help;
    v.cli_mode = FLAG_CliMode;
    v.url = FLAG_url;
    v.config = FLAG_config;
  }
};
// Registered during static initialization, ahead of RUN_ALL_TESTS; gtest owns and deletes the
// object.
testing::Environment* const kCapture = testing::AddGlobalTestEnvironment(new CaptureStartValues);

TEST(GlobalsTest, StartValues) {
  ASSERT_NE(kCapture, nullptr);
  const StartValues& v = Seen();
  EXPECT_EQ(v.channel, "brimo");
  EXPECT_EQ(v.cache_folder, "temp") << "relative until logging is set up";
  EXPECT_EQ(v.log_folder, "");
  EXPECT_EQ(v.lang_id, v.expected_lang_id) << "the UI language already follows the user's locale";
  EXPECT_EQ(v.client_type, 1);
  EXPECT_FALSE(v.test);
  EXPECT_FALSE(v.intergration);
  EXPECT_FALSE(v.help);
  EXPECT_EQ(v.cli_mode + v.url + v.config, "");
  int flags = 0;
  for (Flag* f = Flag::list_head(); f; f = f->next()) ++flags;
  EXPECT_EQ(flags, 6);
}

}  // namespace
