// The modules base.c and sys as scripts call them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>

#include "ini.h"
#include "lua_test_support.h"
#include "sys_info.h"
#include "zip_builder.h"
#include "tovel_cocos/lua_base.h"

using cocos_test::LuaModuleFixture;

namespace {

class LuaBaseTest : public LuaModuleFixture {
 protected:
  void TearDown() override {
    // The page-message test installs a sender that refers to a vector on its own stack, so the
    // sender must not outlive the test.
    tovel_cocos::SetCefEventSender(nullptr);
    LuaModuleFixture::TearDown();
  }
  // config.ini content for this test (saving still goes to the program's file,
  // and nothing here changes a value, so nothing is saved).
  void UseConfig(const std::string& text) { LoadAppConfig(data_.Write("config.ini", text).c_str()); }
};

TEST_F(LuaBaseTest, ModulesAreRegisteredUnderTheirNames) {
  // The counts are exact: adding or removing a function in either table means changing 13 or 27
  // here. The second argument of assert makes the failure message show the number found.
  EXPECT_EQ(Run(R"lua(
    assert(package.loaded['base.c'] == base.c and type(base.c.crc) == 'function')
    assert(package.loaded['sys'] == sys and type(sys.psCmd) == 'function')
    local n = 0
    for _ in pairs(baseWindow) do n = n + 1 end
    assert(n == 13, n)
    n = 0
    for _ in pairs(base.c) do n = n + 1 end
    assert(n == 27, n)
    return 1)lua"),
            1);
}

TEST_F(LuaBaseTest, ChecksumsDigestsAndScramble) {
  // The empty string gives 16, not 0. The wrong-type test below relies on the same value, because
  // a table is taken as empty text.
  EXPECT_EQ(Eval("base.c.crc('')"), "16");
  EXPECT_EQ(Eval("base.c.crc('abc')"), "382526880");
  // One of the two results must have its top bit set and so come out negative; an unsigned
  // conversion would fail here.
  EXPECT_EQ(Eval("base.c.crc('hello world') < 0 or base.c.crc('\\255\\255') < 0"), "true");  // signed results
  EXPECT_EQ(Eval("base.c.md5('')"), "d41d8cd98f00b204e9800998ecf8427e");
  // The string is built with its length, so the zero byte is part of the data. The next check
  // makes sure the digest did not stop at the "a".
  EXPECT_EQ(Eval("base.c.md5('a\\0b')"), Md5Hex(std::string("a\0b", 3)));
  EXPECT_NE(Eval("base.c.md5('a\\0b')"), Eval("base.c.md5('a')"));
  // The scramble keeps the length and undoes itself: encoding the encoded text gives the input
  // back, just as decodeStr does. Only non-empty text has to change, as an empty one has nothing
  // to alter.
  EXPECT_EQ(Run(R"lua(
    for _, s in ipairs({'', 'x', 'hello\0world', string.rep('\0\1\2\255', 100)}) do
      local e = base.c.encodeStr(s)
      assert(#e == #s)
      assert(base.c.decodeStr(base.c.encodeStr(s)) == s)
      assert(base.c.encodeStr('ignored', e) == s)  -- the last argument is the data
      if #s > 0 then assert(e ~= s) end
    end
    return 1)lua"),
            1);
}

TEST_F(LuaBaseTest, IconvConvertsWholeTextsAndCutsAtTheFirstZero) {
  // In UTF-16LE "abc" is the bytes 61 00 62 00 63 00, so cutting at the first zero leaves just
  // "a".
  EXPECT_EQ(Eval("base.c.iconv('abc', 'UTF-8', 'UTF-16LE')"), "a");
  // select('#', ...) counts the values returned. A count of 0 means the function returned nothing
  // at all, which a comparison with nil could not tell from an explicit nil.
  EXPECT_EQ(Eval("select('#', base.c.iconv('abc', 'UTF-8', 'NO-SUCH-CODE'))"), "0");
  EXPECT_EQ(Eval("select('#', base.c.iconv('\\255\\254', 'UTF-8', 'UTF-16LE'))"), "0");  // invalid input
  EXPECT_EQ(Eval("select('#', base.c.iconv('abc', 'UTF-8'))"), "0");
  // 10 kB of text: no fixed output area.
  EXPECT_EQ(Eval("base.c.iconv(string.rep('\\195\\169', 10000), 'UTF-8', 'ISO-8859-1') == string.rep('\\233', 10000)"),
            "true");
  // This direction grows: 10000 bytes go in and 20000 come out, so an output area as large as the
  // input would not do.
  EXPECT_EQ(Eval("base.c.iconv(string.rep('\\233', 10000), 'ISO-8859-1', 'UTF-8') == string.rep('\\195\\169', 10000)"),
            "true");
}

TEST_F(LuaBaseTest, CompressAndUncompressWithTheExpectedSize) {
  // The text is 500 * 7 + 4 = 3504 bytes with a zero inside. uncompress needs the size of the
  // result: 3503 is too small and returns nothing, and so do a negative size, a huge one and data
  // that is no zlib stream. Size 0 is valid for packed empty text and gives an empty string, not a
  // missing value.
  EXPECT_EQ(Run(R"lua(
    local text = string.rep('lesson ', 500) .. '\0end'
    local packed = base.c.compress(text)
    assert(type(packed) == 'string' and #packed < #text)
    assert(base.c.uncompress(packed, #text) == text)
    assert(select('#', base.c.uncompress(packed, #text - 1)) == 0)
    assert(select('#', base.c.uncompress('not a zlib stream', 100)) == 0)
    assert(select('#', base.c.uncompress(packed, -1)) == 0)
    assert(select('#', base.c.uncompress(packed, 2^40)) == 0)
    assert(base.c.uncompress(base.c.compress(''), 0) == '')
    return 1)lua"),
            1);
}

TEST_F(LuaBaseTest, ConfigAccessorsNeedThreeArgumentsAndRoundIntegers) {
  UseConfig("[App]\ntestMode=7\nname=room\n");
  // Without the third argument, the default, the getters return nothing even though the key
  // exists; they log the reason.
  EXPECT_EQ(Eval("select('#', base.c.getConfigInt('App', 'testMode'))"), "0");
  EXPECT_TRUE(Logged("getConfingInt need 3 argc")) << AllLog();
  EXPECT_EQ(Eval("select('#', base.c.getConfigStr('App', 'name'))"), "0");
  EXPECT_TRUE(Logged("getConfingStr need 3 argc")) << AllLog();
  EXPECT_EQ(Eval("select('#', base.c.setConfigInt('App', 'x'))"), "0");
  EXPECT_EQ(Eval("select('#', base.c.setConfigStr('App', 'x'))"), "0");
  // A stored value wins over the default, which is used only when the key is absent.
  EXPECT_EQ(Eval("base.c.getConfigInt('App', 'testMode', 0)"), "7");
  EXPECT_EQ(Eval("base.c.getConfigStr('App', 'name', 'x')"), "room");
  EXPECT_EQ(Eval("base.c.getConfigStr('App', 'missing', 'dflt')"), "dflt");
  // The one integer conversion of the modules: nearest, halves to even.
  const struct {
    // The key does not exist, so the default itself comes back and shows how it was converted. 2.5
    // lies halfway and goes to the even 2, 3.5 to the even 4. Numeric strings count as numbers;
    // other text, tables, values out of range and NaN give 0.
    const char* value;
    const char* expected;
  } rounding[] = {{"2.5", "2"}, {"3.5", "4"}, {"2.7", "3"}, {"-2.5", "-2"}, {"'12'", "12"},
                  {"'x'", "0"}, {"{}", "0"},  {"1e99", "0"}, {"0/0", "0"}};
  for (const auto& r : rounding)
    EXPECT_EQ(Eval(std::string("base.c.getConfigInt('NoSection', 'NoKey', ") + r.value + ")"), r.expected)
        << r.value;
}

TEST_F(LuaBaseTest, RtcAudioSwitchStartsOnAndIsKept) {
  // Without an argument the call only reads the switch; with one it sets the switch and returns
  // the new state.
  EXPECT_EQ(Eval("base.c.use_rtc_audio()"), "true");
  EXPECT_EQ(Eval("base.c.use_rtc_audio(false)"), "false");
  EXPECT_TRUE(Logged("use_rtc_audio 0")) << AllLog();
  EXPECT_FALSE(tovel_cocos::UseRtcAudio());
  EXPECT_EQ(Eval("base.c.use_rtc_audio(nil)"), "false");  // an explicit nil counts as an argument
  // Turning it on again matters beyond this check: the first line of the test expects it on, which
  // would fail in a repeated run if it were left off.
  EXPECT_EQ(Eval("base.c.use_rtc_audio(1)"), "true");
  EXPECT_TRUE(tovel_cocos::UseRtcAudio());
}

TEST_F(LuaBaseTest, RestartRunsAfterTheCallerReturns) {
  ASSERT_EQ(Eval("type(on_main)"), "function");
  // The restart must not destroy the state that is still running this chunk. "after" is assigned
  // once restartCocos has returned, and finding "old" in it shows that the old state was still
  // alive.
  EXPECT_EQ(Run("marker = 'old'; local r = base.c.restartCocos(); after = marker; return r and 1 or 0"), 1);
  EXPECT_EQ(Global("after"), "old");
  // A new state: its id differs (its address may be the old one's, reused by malloc), and it
  // holds nothing of the old one.
  const uint64_t old_state = cocos2d::LuaEngine::getInstance()->getLuaStack()->getStateId();
  // One scheduler update is enough to carry out the queued restart.
  cocos2d::Director::getInstance()->getScheduler()->update(0);
  EXPECT_NE(cocos2d::LuaEngine::getInstance()->getLuaStack()->getStateId(), old_state);
  EXPECT_EQ(Global("marker"), "nil");
  EXPECT_EQ(Eval("type(on_main)"), "nil");  // the fixture's function lived in the old state only
  EXPECT_EQ(Eval("type(base.c.restartCocos)"), "function");  // the new state has the modules
}

TEST_F(LuaBaseTest, FilesAreReadFromFoldersAndAddedArchives) {
  scripts_.Write("plain.bin", std::string("a\0b", 3));
  ASSERT_TRUE(cocos_test::MakeZip(scripts_.path() + "/pack.zip", {{"res/hello.txt", "from the archive"}}));
  std::string fifo = scripts_.path() + "/fifo";
  // Opening a FIFO for reading normally blocks until a writer appears, and here none ever does, so
  // a plain open would hang the test.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

  // All 3 bytes arrive, so the zero in the middle does not end the data.
  EXPECT_EQ(Eval("#base.c.getFileData('plain.bin')"), "3");
  EXPECT_EQ(Eval("base.c.getFileData('missing.bin')"), "");
  EXPECT_EQ(Eval("base.c.getFileData('fifo')"), "");  // never waits on a pipe
  EXPECT_EQ(Eval("select('#', base.c.getFileData())"), "0");
  // The archive already lies in the script folder, but its entries can be found only after
  // addResZip.
  EXPECT_EQ(Eval("base.c.getFileData('res/hello.txt')"), "");
  Run("base.c.addResZip('pack.zip')");
  EXPECT_EQ(Eval("base.c.getFileData('res/hello.txt')"), "from the archive");
#if defined(TOVEL_WITH_ROOM_SERVICE)
  EXPECT_EQ(Eval("base.c.diskSpace([[" + scripts_.path() + "]]) > 0"), "true");
#endif
  EXPECT_EQ(Eval("base.c.diskSpace('/no/such/folder')"), "0");
  // An archive that cannot be opened must leave the ones added earlier in use.
  Run("base.c.addResZip('no-such.zip')");
  EXPECT_EQ(Eval("base.c.getFileData('res/hello.txt')"), "from the archive");
}

TEST_F(LuaBaseTest, AnsiTextFollowsTheConfiguredCharset) {
  UseConfig("[App]\nAnsiCharset=ISO-8859-1\n");
  // é is the two bytes 195 169 in UTF-8 and the single byte 233 in ISO-8859-1.
  EXPECT_EQ(Eval("base.c._UTF8StringToMultiByte('caf\\195\\169') == 'caf\\233'"), "true");
  EXPECT_EQ(Eval("base.c._MultiByteToUTF8String('caf\\233') == 'caf\\195\\169'"), "true");
  EXPECT_EQ(Eval("base.c._UTF8StringToMultiByte('ab\\0cd')"), "ab");
  EXPECT_EQ(Eval("base.c._UTF8StringToMultiByte('')"), "");
  // The conversion goes through wide characters, and each half logs its own message. Byte 255 is
  // not valid UTF-8 and fails in the first half. The bytes 228 184 173 are a valid character,
  // U+4E2D, but ISO-8859-1 does not have it, so the second half fails.
  EXPECT_EQ(Eval("base.c._UTF8StringToMultiByte('\\255')"), "");
  EXPECT_TRUE(Logged("Wrong convert to WideChar code:0x")) << AllLog();
  EXPECT_EQ(Eval("base.c._UTF8StringToMultiByte('\\228\\184\\173')"), "");  // not in the charset
  EXPECT_TRUE(Logged("Wrong convert to Ansi code:0x")) << AllLog();
  // The configuration is shared by the whole program, so a section without the charset is loaded
  // for the tests that follow.
  UseConfig("[App]\n");
}

TEST_F(LuaBaseTest, WrongArgumentTypesGiveDefaultsNotErrors) {
  // Every call runs under pcall, so a raised error or a failed assert is reported with its place
  // in the list. Values of the wrong type count as empty text or 0. The canvases are released by
  // hand because the script holds a reference to each node it creates.
  EXPECT_EQ(Run(R"lua(
    local f, t = function() end, {}
    local calls = {
      function() assert(base.c.crc(t) == 16) end,
      function() assert(base.c.md5(f) == base.c.md5('')) end,
      function() assert(base.c.decodeStr(t) == '') end,
      function() assert(select('#', base.c.iconv(t, f, true)) == 0) end,
      function() assert(base.c.getFileData(t) == '') end,
      function() assert(base.c.compress(f) ~= nil) end,
      function() assert(select('#', base.c.uncompress(t, t)) == 0 or base.c.uncompress(t, t) == '') end,
      function() assert(base.c.diskSpace(t) == 0) end,
      function() base.c.registerCEFHandler('not a function') end,
      function() base.c.dispatchmessageToCEF(t, f) end,
      function() base.c.downloadFile(t, f, 3) end,
      function() base.c.addResZip(t) end,
      function()
        local a, b = base.c.createCanvas(t), base.c.createCanvas(f, t)
        assert(tolua.type(a) == 'CanvasNode' and tolua.type(b) == 'CanvasNode')
        assert(a:getVG() == nil)  -- no GL view here: no drawing context
        a:release() b:release()
      end,
      function() assert(sys.WMIGet(t, f) == '') end,
      function() assert(sys.getDevice_brand() == '' and sys.getNetWork_carrier(1, 2) == '') end,
      function() local a, b = base.c.getUnZipPro(); assert(type(a) == 'number' and type(b) == 'number') end,
      function() local a, b = base.c.getDownloadPro(); assert(type(a) == 'number' and type(b) == 'number') end,
    }
    for i, call in ipairs(calls) do
      local ok, err = pcall(call)
      assert(ok, 'call ' .. i .. ': ' .. tostring(err))
    end
    return 1)lua"),
            1);
}

TEST_F(LuaBaseTest, PageMessagesReachTheHandlerOnTheMainThread) {
  EXPECT_FALSE(tovel_cocos::DispatchMessageToLua("n", "p"));  // none registered yet
  Run("got = {} base.c.registerCEFHandler(function(name, payload) got[#got + 1] = name .. '=' .. payload .. ':' .. tostring(on_main()) end)");
  bool sent = false;
  // The message is sent from a second thread that has ended before the queue is pumped. The
  // handler must therefore run later, during PumpUntil, and the text must have been kept until
  // then, including its zero byte.
  std::thread([&] { sent = tovel_cocos::DispatchMessageToLua("lesson", std::string("a\0b", 3)); }).join();
  EXPECT_TRUE(sent);
  ASSERT_TRUE(PumpUntil("#got == 1"));
  EXPECT_EQ(Eval("got[1] == 'lesson=a\\0b:true'"), "true");

  std::vector<std::pair<std::string, std::string>> events;
  tovel_cocos::SetCefEventSender([&](const std::string& n, const std::string& p) { events.emplace_back(n, p); });
  Run("base.c.dispatchmessageToCEF('Room.Ready', '{\"id\":1}')");
  // Nothing is pumped in between: the sender is called directly from within dispatchmessageToCEF.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "Room.Ready");
  EXPECT_EQ(events[0].second, "{\"id\":1}");

  // Registering something that is not a function removes the current handler, so sending fails
  // again.
  Run("base.c.registerCEFHandler(42)");
  EXPECT_FALSE(tovel_cocos::DispatchMessageToLua("n", "p"));
}

// --- sys ------------------------------------------------------------------

TEST_F(LuaBaseTest, SystemFactsComeFromTheFixedTableOnly) {
  // A wrong number of arguments gives this text, while a well-formed question about an unknown
  // class or property gives an empty string, as the checks further down show.
  EXPECT_EQ(Eval("sys.WMIGet('Win32_OperatingSystem')"), "invalid parameter");
  EXPECT_EQ(Eval("sys.WMIGet('a', 'b', 'c')"), "invalid parameter");
  EXPECT_EQ(Eval("sys.Asyn_WMIGet('a', 'b')"), "invalid parameter");
  EXPECT_EQ(Eval("sys.getOSVersion()"), SysInfo::GetOsName());
  EXPECT_EQ(Eval("sys.WMIGet('Win32_OperatingSystem', 'Caption')"), SysInfo::GetOsName());
  EXPECT_EQ(Eval("sys.WMIGet('Win32_Processor', 'NumberOfLogicalProcessors')"),
            std::to_string(SysInfo::GetCpuCount()));
  for (const char* hostile : {"../../etc/passwd", "X; rm -rf ~", "Win32_OperatingSystem WHERE 1=1", ""})
    EXPECT_EQ(Eval(std::string("sys.WMIGet([[") + hostile + "]], 'Caption')"), "") << hostile;
  EXPECT_EQ(Eval("sys.WMIGet('Win32_OperatingSystem', '../Caption')"), "");
  EXPECT_EQ(Eval("sys.getDevice_model() .. sys.getNetWork_access()"), "");
  EXPECT_EQ(Eval("sys.getDevice_resolution():match('^%d+ X %d+$') ~= nil"), "true");

  // The answer comes through the callback, so wmi stays nil until the queue is pumped. The suffix
  // ":true" shows that the callback ran on the main thread.
  Run("wmi = nil; sys.Asyn_WMIGet('Win32_OperatingSystem', 'Caption', function(v) wmi = v .. ':' .. tostring(on_main()) end)");
  ASSERT_TRUE(PumpUntil("wmi ~= nil"));
  EXPECT_EQ(Global("wmi"), SysInfo::GetOsName() + ":true");
}

// The calls of one psCmd, as "code|text" entries.
class PsCmdTest : public LuaBaseTest {
 protected:
  // Runs one command and gathers its callbacks. Code 0 repeats the command, code 1 carries output
  // and code 2 the exit status, which comes last and so ends the wait. The [==[ ]==] quotes pass
  // quotes and backslashes to the shell unchanged, so the command must not contain ]==].
  std::vector<std::string> RunCommand(const std::string& command) {
    Run("calls = {} done = false psCmd_ok = sys.psCmd([==[" + command +
        "]==], function(code, text) calls[#calls + 1] = code .. '|' .. text; assert(on_main()); if code == 2 then done = true end end)");
    EXPECT_EQ(Eval("psCmd_ok"), "true");
    EXPECT_TRUE(PumpUntil("done"));
    std::vector<std::string> out;
    int n = Run("return #calls");
    for (int i = 1; i <= n; ++i) out.push_back(Eval("calls[" + std::to_string(i) + "]"));
    return out;
  }
};

TEST_F(PsCmdTest, OutputLinesArriveInOrderBetweenStartAndStatus) {
  EXPECT_EQ(RunCommand("printf 'a\\nb\\n'"),
            (std::vector<std::string>{"0|printf 'a\\nb\\n'", "1|a\n", "1|b\n", "2|0"}));
  EXPECT_EQ(RunCommand("exit 3"), (std::vector<std::string>{"0|exit 3", "2|3"}));
  // 127 is the shell's own status for a command it cannot find, so even this case counts as a
  // command that started.
  EXPECT_EQ(RunCommand("no-such-command-here"), (std::vector<std::string>{"0|no-such-command-here", "2|127"}));
  // A long line comes in pieces of at most 511 bytes.
  auto pieces = RunCommand("head -c 600 /dev/zero | tr '\\0' x; echo");
  // The four calls are the start, 511 bytes, the other 89 with the line end, and the status: 511 +
  // 89 = 600.
  ASSERT_EQ(pieces.size(), 4u);
  EXPECT_EQ(pieces[1], "1|" + std::string(511, 'x'));
  EXPECT_EQ(pieces[2], "1|" + std::string(89, 'x') + "\n");
  // Pipes and redirections are the shell's.
  EXPECT_EQ(RunCommand("echo one two | wc -w 2>/dev/null")[1], "1|2\n");
}

TEST_F(PsCmdTest, CommandsInheritNoDescriptorAndReadNoInput) {
  int leaked = open("/dev/null", O_RDONLY);  // deliberately without close-on-exec
  // Descriptors 0 to 2 exist in every command, so only a number from 3 up can show whether one was
  // inherited.
  ASSERT_GE(leaked, 3);
  auto calls = RunCommand("if [ -e /proc/self/fd/" + std::to_string(leaked) + " ]; then echo open; else echo closed; fi");
  close(leaked);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1], "1|closed\n");
  // cat ends only when its input ends, so with an inherited terminal or an open pipe this call
  // would wait.
  EXPECT_EQ(RunCommand("cat"), (std::vector<std::string>{"0|cat", "2|0"}));  // stdin is empty
}


// The engine's sound classes play a tone sox made, through the same calls courseware
// makes (class table first or not); "random" draws the Mersenne Twister's numbers
// (seed 5489 gives 0.8147236... first, as every MT19937 does).
TEST_F(LuaBaseTest, EngineSoundClassesAndRandomGeneratorsAreRegistered) {
  const std::string wav = data_.path() + "/tone.wav";
  // The tone lasts one second, which is the length that getDuration is checked against below.
  ASSERT_EQ(system(("sox -n -r 48000 -c 2 -b 16 '" + wav + "' synth 1 sine 440 2>/dev/null").c_str()), 0);
  // A clone takes over the position in the sequence: a has drawn five numbers when c is made, and
  // both then give the same next one. Intervals include both ends, so a(3, 5) may return 3, 4 or
  // 5, and a(10) starts at 1. Seeding again with 42 puts both generators back at the same start,
  // although they have drawn different amounts.
  EXPECT_EQ(Run(R"lua(
    local A = ccexp.AudioEngine
    assert(type(A.play2d) == 'function' and type(A.setFinishCallback) == 'function')
    local profile = ccexp.AudioProfile:new()
    profile.name = 'effects'
    profile.maxInstances = 2
    assert(profile.name == 'effects' and profile.maxInstances == 2 and profile.minDelay == 0)
    local id = A:play2d(')lua" + wav + R"lua(', false, 0.5)
    assert(id >= 0, id)
    assert(A.getState(id) == 1, A.getState(id))
    assert(math.abs(A:getDuration(id) - 1.0) < 0.05, A:getDuration(id))
    assert(A.play2d('/no/such/file.wav') == -1)
    g_finished = false
    A:setFinishCallback(id, function(fid, file) g_finished = (fid == id) end)
    A:stop(id)
    A.stopAll()

    local g = random.new()
    assert(math.abs(g() - 0.8147236863931789) < 1e-6, g)
    local a, b = random.new(42), random.new(42)
    for i = 1, 5 do assert(a:value() == b:value()) end
    local c = a:clone()
    assert(c(1000) == a(1000))
    for i = 1, 200 do
      local v = a(3, 5)
      assert(v >= 3 and v <= 5 and v == math.floor(v), v)
      local w = a(10)
      assert(w >= 1 and w <= 10, w)
    end
    a:seed(42)
    b:seed(42)
    assert(a() == b())
    assert(not pcall(a, 5, 1), 'an empty interval is an error')
    return 1)lua"),
            1);
}

}  // namespace
