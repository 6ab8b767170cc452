#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "sdk_impl.h"
#include "system_info.h"

namespace orvik::sdk {
namespace {

using impl::sys::Interface;

TEST(MacAddress, FirstNonLoopbackInterfaceWithAnAddress) {
  struct Case {
    std::vector<Interface> itfs;
    std::string want;
  };
  std::vector<Case> cases = {
      {{}, "none"},
      {{{"lo", true, {0, 0, 0, 0, 0, 0}}}, "none"},
      {{{"lo", true, {1, 2, 3, 4, 5, 6}}, {"tun0", false, {}}, {"dummy", false, {0, 0, 0, 0, 0, 0}}}, "none"},
      {{{"lo", true, {0, 0, 0, 0, 0, 0}}, {"eth0", false, {0x02, 0xAB, 0, 0x10, 0xfe, 0x01}},
        {"wlan0", false, {0x0a, 0, 0, 0, 0, 1}}},
       "02:ab:00:10:fe:01"},
      {{{"tun0", false, {}}, {"wlan0", false, {0x0a, 0, 0, 0, 0, 1}}}, "0a:00:00:00:00:01"},
  };
  for (const auto& c : cases) EXPECT_EQ(impl::sys::pickMacAddress(c.itfs), c.want);
}

TEST(MacAddress, TheMachineAnswerIsOneOfItsInterfaces) {
  std::string mac = impl::systemGetMacAddress();
  if (mac == "none") {
    for (auto& e : std::filesystem::directory_iterator("/sys/class/net")) {
      std::ifstream in(e.path() / "address");
      std::string a;
      in >> a;
      EXPECT_TRUE(e.path().filename() == "lo" || a.empty() || a == "00:00:00:00:00:00") << e.path();
    }
    return;
  }
  EXPECT_TRUE(std::regex_match(mac, std::regex("([0-9a-f]{2}:)+[0-9a-f]{2}"))) << mac;
  bool found = false;
  for (auto& e : std::filesystem::directory_iterator("/sys/class/net")) {
    std::ifstream in(e.path() / "address");
    std::string a;
    in >> a;
    if (a == mac && e.path().filename() != "lo") found = true;
  }
  EXPECT_TRUE(found) << mac;
}

TEST(VmName, DecodedWhenEncodedAndLeftAloneOtherwise) {
  struct Case { std::string raw, want; };
  std::vector<Case> cases = {
      {"win10-office", "win10-office"},
      {"%E5%8A%9E%E5%85%AC%E6%A1%8C%E9%9D%A2", "办公桌面"},
      {"Office%20PC", "Office PC"},
      {"b64:5Yqe5YWs5qGM6Z2i", "办公桌面"},
      {"100%", "100%"},              // a lone percent sign
      {"50%zz", "50%zz"},            // not hex
      {"%FF%FE", "%FF%FE"},          // not UTF-8
      {"a%0Ab", "a%0Ab"},            // would hide a line break
      {"b64:***", "b64:***"},
      {"b64:", "b64:"},
      {"", ""},
      {"办公桌面", "办公桌面"},
  };
  for (const auto& c : cases) EXPECT_EQ(impl::systemDecodeVmName(c.raw), c.want) << c.raw;
}

}  // namespace
}  // namespace orvik::sdk
