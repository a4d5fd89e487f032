// The Lua module base.c and a trusted page on the in-process back end: the
// page's "dispatchmessageToLua" reaches the handler a script registered, on
// the engine's main thread, and dispatchmessageToCEF reaches the page.
#include "cef_test_util.h"
#include "cocos/lua_test_support.h"
#include "tovel_cocos/lua_base.h"

using namespace cef_test;

namespace {

class LuaBridgeTest : public cocos_test::LuaModuleFixture {
 protected:
  void SetUp() override {
    LuaModuleFixture::SetUp();
    tovel_cef::HostServices services = TestServices::Get().Make();
    services.dispatch_to_lua = tovel_cocos::DispatchMessageToLua;  // as the shell wires it
    tovel_cef::SetHostServices(services);
    tovel_cocos::SetCefEventSender([](const std::string& name, const std::string& payload) {
      tovel_cef::SendEventString(name.c_str(), payload.c_str());
    });
  }
  void TearDown() override {
    tovel_cocos::SetCefEventSender(nullptr);
    tovel_cef::SetHostServices(TestServices::Get().Make());
    LuaModuleFixture::TearDown();
  }
};

TEST_F(LuaBridgeTest, PageMessagesReachLuaAndLuaEventsReachThePage) {
  Run("got = {} base.c.registerCEFHandler(function(name, payload) "
      "got[#got + 1] = name .. '=' .. payload .. ':' .. tostring(on_main()) end)");
  Page page("http://127.0.0.1:8000/lobby.html");
  page.Call("TLCall", {S("dispatchmessageToLua"), S("lesson"), S("{\"page\":3}")});
  page.Call("TLCall", {S("dispatchmessageToLua"), S("second"), S("")});
  ASSERT_TRUE(PumpUntil("#got == 2"));
  EXPECT_EQ(Eval("got[1]"), "lesson={\"page\":3}:true");
  EXPECT_EQ(Eval("got[2]"), "second=:true");

  Recorder events;
  page.Call("TLRegisterCallback", {S("Room.Ready"), events.Function()});
  Run("base.c.dispatchmessageToCEF('Room.Ready', 'seat 4')");
  EXPECT_EQ(events.Wait(), "\"seat 4\"");
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new InProcessEnvironment());
  return RUN_ALL_TESTS();
}
