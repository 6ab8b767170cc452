/*
 * Checks which network interface supplies the machine's MAC address and how the names of virtual
 * machines are decoded. The address is tested at three levels: the choice alone on hand-made
 * lists, listing plus choice on fixture folders, and the complete call on the running machine. The
 * first two compare with exact addresses, while the last can only check the answer against what
 * /sys/class/net says. Name decoding is a table of raw and expected texts in which malformed input
 * must come back unchanged.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "sdk_impl.h"
#include "system_info.h"

namespace orvik::sdk {
namespace {

using impl::sys::Interface;

// The lists set only name, loopback flag and address bytes, so no entry is marked as physical.
// Loopback is passed over even with a nonzero address, as are empty and all-zero addresses. With
// eth0 and wlan0 both usable the earlier one wins, printed in lower case with two digits per byte:
// 0xAB gives "ab" and 0 gives "00".
TEST(MacAddress, WithoutAPhysicalInterfaceTheFirstListedOneServes) {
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

// Each fixture folder stands for /sys/class/net on one kind of machine.
TEST(MacAddress, AStablePhysicalAddressIsChosenFromSysfs) {
  struct Case {
    std::string machine, want;
  };
  const std::vector<Case> cases = {
      {"physical_after_virtual", "3c:97:0e:aa:bb:01"},
      {"up_before_down", "3c:97:0e:aa:bb:02"},
      {"by_name", "3c:97:0e:aa:bb:04"},                           // enp0s25 before enp3s0
      {"unusable_addresses_skipped", "3c:97:0e:aa:bb:05"},        // local, zero, malformed, multicast
      {"only_locally_administered_physical", "02:fc:00:00:00:01"},  // not the down virtual ifb0
      {"only_virtual", "0a:58:0a:f4:00:01"},                      // kernel order: lowest index
      {"loopback_only", "none"},
  };
  for (const auto& c : cases) {
    auto itfs = impl::sys::listInterfaces(ORVIK_SOURCE_DIR "/tests/native/fixtures/sysfs_net/" + c.machine);
    // Guards the "none" case: a folder that could not be read would also end in "none" and pass
    // unnoticed.
    EXPECT_FALSE(itfs.empty()) << c.machine;
    EXPECT_EQ(impl::sys::pickMacAddress(itfs), c.want) << c.machine;
  }
}

TEST(MacAddress, ListingReadsFlagsAndTheKernelsOrder) {
  auto itfs = impl::sys::listInterfaces(ORVIK_SOURCE_DIR "/tests/native/fixtures/sysfs_net/up_before_down");
  // Must stop the test on a mismatch, because the lines below index up to entry 3.
  ASSERT_EQ(itfs.size(), 4u);
  EXPECT_EQ(itfs[0].name, "lo");
  EXPECT_TRUE(itfs[0].loopback);
  EXPECT_EQ(itfs[1].name, "eth0");
  EXPECT_TRUE(itfs[1].physical);
  EXPECT_FALSE(itfs[1].up);  // administratively up, no carrier
  EXPECT_TRUE(itfs[2].up);
  EXPECT_FALSE(itfs[3].up);  // administratively down
  EXPECT_FALSE(impl::sys::listInterfaces(ORVIK_SOURCE_DIR "/tests/native/fixtures/sysfs_net/only_virtual")[1].physical);
}

// The right answer differs from machine to machine, so each branch reads sysfs itself. "none" is
// accepted only if every interface besides lo has an empty or all-zero address.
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
  // Accepts two or more bytes, since some kinds of interface have addresses longer than six.
  EXPECT_TRUE(std::regex_match(mac, std::regex("([0-9a-f]{2}:)+[0-9a-f]{2}"))) << mac;
  bool found = false;
  for (auto& e : std::filesystem::directory_iterator("/sys/class/net")) {
    std::ifstream in(e.path() / "address");
    std::string a;
    in >> a;
    // A plain text comparison works because the kernel also prints lower-case hex with colons.
    if (a == mac && e.path().filename() != "lo") found = true;
  }
  EXPECT_TRUE(found) << mac;
}

// Two encodings are understood, percent escapes and a "b64:" prefix. Decoding is all or nothing:
// if the result would be unusable, the raw name is kept whole.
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
