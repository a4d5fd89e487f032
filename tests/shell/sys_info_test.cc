// Device id, MD5 and the machine facts.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>

#include "sys_info.h"
#include "test_util.h"

using shell_test::TempDir;
using shell_test::WriteFile;

namespace {

TEST(Md5Test, Rfc1321Vectors) {
  struct Case {
    std::string text;
    const char* hex;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
      // Around the padding boundary.
      {std::string(55, 'x'), "04364420e25c512fd958a70738aa8f72"},
      {std::string(56, 'x'), "668a72d5ba17f08e62dabcafad6db14b"},
      {std::string(63, 'x'), "7dc2ca208106a2f703567bdff99d8981"},
      {std::string(64, 'x'), "c1bb4f81d892b2d57947682aeb252456"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Md5Hex(c.text), c.hex) << c.text;
  }
}

struct FakeAdapter {
  std::string name;
  int index;
  int type;
  std::string address;
  bool wireless;
};

std::string MakeSysNet(const TempDir& dir, const std::vector<FakeAdapter>& adapters) {
  std::string root = dir / "net";
  mkdir(root.c_str(), 0700);
  for (const auto& a : adapters) {
    std::string base = root + "/" + a.name;
    mkdir(base.c_str(), 0700);
    WriteFile(base + "/ifindex", std::to_string(a.index) + "\n");
    WriteFile(base + "/type", std::to_string(a.type) + "\n");
    WriteFile(base + "/address", a.address + "\n");
    if (a.wireless) mkdir((base + "/wireless").c_str(), 0700);
  }
  return root;
}

TEST(MacAddressTest, FirstEthernetAdapter) {
  struct Case {
    const char* name;
    std::vector<FakeAdapter> adapters;
    bool found;
    const char* mac;
  } cases[] = {
      {"wireless first",
       {{"lo", 1, 772, "00:00:00:00:00:00", false},
        {"wlan0", 2, 1, "aa:bb:cc:dd:ee:01", true},
        {"eth0", 3, 1, "0a:1b:2c:3d:4e:5f", false}},
       true,
       "0A1B2C3D4E5F"},
      {"index order, not name order",
       {{"a_eth", 5, 1, "00:00:00:00:00:05", false}, {"z_eth", 4, 1, "00:00:00:00:00:04", false}},
       true,
       "000000000004"},
      {"only loopback and tunnels", {{"lo", 1, 772, "00:00:00:00:00:00", false}, {"tun0", 2, 65534, "", false}}, false,
       ""},
      {"malformed address skipped",
       {{"eth0", 2, 1, "garbage", false}, {"eth1", 3, 1, "12:34:56:78:9a:bc", false}},
       true,
       "123456789ABC"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string root = MakeSysNet(dir, c.adapters);
    std::string mac = "untouched";
    EXPECT_EQ(GetMacAddress(mac, root), c.found);
    EXPECT_EQ(mac, c.found ? std::string(c.mac) : std::string("untouched"));
  }
  std::string mac = "untouched";
  EXPECT_FALSE(GetMacAddress(mac, "/nonexistent/net"));
}

TEST(MacAddressTest, DeviceIdIsMd5OfTheMacText) {
  {
    // An adapter of a known address, whatever this machine has.
    TempDir dir;
    std::string root = MakeSysNet(dir, {{"eth0", 2, 1, "0a:1b:2c:3d:4e:5f", false}});
    std::string id = "untouched";
    ASSERT_TRUE(GetDeviceId(id, root));
    EXPECT_EQ(id, "04373bcd90003faaa0880577512b6251");  // MD5 of "0A1B2C3D4E5F"
    id = "untouched";
    EXPECT_FALSE(GetDeviceId(id, dir / "nothing"));
    EXPECT_EQ(id, "untouched");
  }
  std::string mac, id;
  if (!GetMacAddress(mac)) {
    EXPECT_FALSE(GetDeviceId(id));
    GTEST_SKIP() << "no Ethernet adapter on this machine";
  }
  ASSERT_TRUE(GetDeviceId(id));
  EXPECT_EQ(id, Md5Hex(mac));
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(mac.size(), 12u);
}

TEST(SysInfoTest, Facts) {
  cpu_set_t set;
  ASSERT_EQ(sched_getaffinity(0, sizeof(set), &set), 0);
  cpu_set_t two;
  CPU_ZERO(&two);
  int first = -1, second = -1;
  for (int i = 0; i < 32 && second < 0; ++i)
    if (CPU_ISSET(i, &set)) (first < 0 ? first : second) = i;
  if (second >= 0) {
    CPU_SET(first, &two);
    CPU_SET(second, &two);
    ASSERT_EQ(sched_setaffinity(0, sizeof(two), &two), 0);
    EXPECT_EQ(SysInfo::GetCpuCount(), 2) << "the process's affinity mask counts";
    sched_setaffinity(0, sizeof(set), &set);
  }
  EXPECT_GE(SysInfo::GetCpuCount(), 1);
  EXPECT_EQ(SysInfo::GetCpuVendor().size(), 12u);
  EXPECT_GT(SysInfo::GetMemorySize(), 0);
  EXPECT_EQ(SysInfo::GetDeviceModel(), "Not available");
  EXPECT_LE(SysInfo::GetCpuName().size(), 49u);
  EXPECT_EQ(SysInfo::ToUtf8(u"学生"), "学生");
}

}  // namespace
