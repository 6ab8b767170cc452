// Reading the library's records (built here in the native layout), the
// models' text forms and the character-to-scancode table.

#include <gtest/gtest.h>
#include <spice_usbredir/spice_usbredir_io.h>
#include <toolkit/debug_print.h>

#include <string>
#include <vector>

using namespace spice_usbredir;

namespace {

// A status record with its device list, laid out as the library lays it out.
struct Fixture {
  // link() stores bare pointers to the devices and to nodes, so both must outlive every parse, and
  // nodes must not grow after linking.
  std::vector<UsbDeviceNative> devices;
  std::vector<GListNative> nodes;
  SpiceUsbredirStatusNative status{};

  // nullptr in `order` stands for a node without data.
  void link(const std::vector<const UsbDeviceNative*>& order) {
    // The vector gets its full size first, so the element addresses taken in the loop stay valid.
    nodes.assign(order.size(), GListNative{});
    for (size_t i = 0; i < order.size(); ++i) {
      nodes[i].data = order[i];
      // For {a, nullptr, b} this makes three nodes, 0 to 1 to 2, with null ends. The middle one is
      // linked like the others but carries no data.
      nodes[i].next = i + 1 < order.size() ? &nodes[i + 1] : nullptr;
      nodes[i].prev = i > 0 ? &nodes[i - 1] : nullptr;
    }
    status.devices = nodes.empty() ? nullptr : &nodes[0];
  }
};

// Throws when the key is missing or holds something other than text, which fails the test.
std::string text(const DeviceMap& map, const char* key) { return std::get<std::string>(map.at(key)); }

}  // namespace

TEST(SpiceRecords, DeviceListReadsInListOrderWithItsDefaults) {
  EXPECT_TRUE(parseDeviceList(nullptr).empty());

  UsbDeviceNative keyboard{"2-3", 0x046d, 0xc31c, "Logitech USB Keyboard", 0};
  UsbDeviceNative anonymous{nullptr, 255, 10, nullptr, -7};
  Fixture f;
  // Three nodes but two devices: the node without data must be skipped without ending the walk,
  // and the device after it becomes maps[1].
  f.link({&keyboard, nullptr, &anonymous});
  const auto maps = parseDeviceList(f.status.devices);
  ASSERT_EQ(maps.size(), 2u);
  EXPECT_EQ(text(maps[0], "id"), "2-3");
  EXPECT_EQ(std::get<int>(maps[0].at("vendor_id")), 0x046d);
  EXPECT_EQ(std::get<int>(maps[0].at("product_id")), 0xc31c);
  EXPECT_EQ(text(maps[0], "description"), "Logitech USB Keyboard");
  EXPECT_FALSE(std::get<bool>(maps[0].at("connected")));
  EXPECT_EQ(text(maps[1], "id"), "");
  EXPECT_EQ(text(maps[1], "description"), "Unknown Device");
  EXPECT_TRUE(std::get<bool>(maps[1].at("connected"))) << "any nonzero value is connected";

  // The ids print as hexadecimal without padding: 255 becomes 0xff and 10 becomes 0xa. The missing
  // id prints as nothing.
  const UsbDeviceInfo info = UsbDeviceInfo::fromMap(maps[1]);
  EXPECT_EQ(info.toString(),
            "UsbDeviceInfo(id: , vendorId: 0xff, productId: 0xa, description: Unknown Device, isConnected: true)");
}

TEST(SpiceRecords, StatusReadsEveryFieldAndItsTextFormCountsDevices) {
  UsbDeviceNative one{"1-1", 1, 2, "One", 1};
  UsbDeviceNative two{"1-2", 3, 4, "Two", 0};
  Fixture f;
  f.link({&one, &two});
  // Any nonzero value counts as connected here too, so 5 must read as true.
  f.status.connected = 5;
  f.status.url = "spice://10.0.0.7:5900";
  f.status.total_devices = 2;
  f.status.connected_devices = 1;
  f.status.max_channels = 4;
  f.status.available_channels = -1;  // sign-extended, not wrapped
  auto status = parseStatus(&f.status);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->spiceConnected);
  EXPECT_EQ(status->usbAvailableChannels, -1);
  ASSERT_EQ(status->devices.size(), 2u);
  EXPECT_EQ(status->devices[0].id, "1-1");
  EXPECT_TRUE(status->devices[0].isConnected);
  EXPECT_EQ(status->devices[1].description, "Two");
  EXPECT_EQ(status->toString(),
            "SpiceUsbredirStatus(spiceConnected: true, spiceUrl: spice://10.0.0.7:5900, usbTotalDevices: 2, "
            "usbConnectedDevices: 1, usbMaxChannels: 4, usbAvailableChannels: -1, devices: 2)");

  // A record of zeros is still a status, with no address and no devices; only a null record gives
  // none.
  SpiceUsbredirStatusNative bare{};
  status = parseStatus(&bare);
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->spiceUrl);
  EXPECT_TRUE(status->devices.empty());
  EXPECT_NE(status->toString().find("spiceUrl: null"), std::string::npos);
  EXPECT_FALSE(parseStatus(nullptr));
}

TEST(SpiceRecords, TextThatIsNotUtf8MakesTheWholeStatusNull) {
  // The sound device comes first, so the test shows that it is dropped along with the bad one and
  // no partial list is returned.
  UsbDeviceNative good{"1-1", 1, 2, "Fine", 0};
  UsbDeviceNative bad{"1-2", 1, 2, "Caf\xe9", 0};  // Latin-1, not UTF-8
  Fixture f;
  f.link({&good, &bad});
  testing::internal::CaptureStdout();
  EXPECT_FALSE(parseStatus(&f.status));
  // Debug output still pending has to be written before the capture ends, or the message would be
  // missing from it.
  toolkit::flushDebugPrint();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Error parsing status: Exception: Invalid UTF-8"), std::string::npos) << out;

  // The payload bits of c0 af are 00000 and 101111, which make 0x2f. UTF-8 requires the shortest
  // form, one byte here, so a strict reader refuses the pair.
  EXPECT_THROW(readCString("\xc0\xaf"), SpiceUsbredirException);  // overlong "/"
  // The literal is split because a hex escape takes every hex digit that follows: "\x9fe" would be
  // read as one number.
  EXPECT_EQ(readCString("Gr\xc3\xbc\xc3\x9f" "e"), "Grüße");
  EXPECT_FALSE(readCString(nullptr));
}

TEST(SpiceRecords, DeviceFromAMapNeedsEveryEntryWithItsType) {
  const DeviceMap full = {{"id", std::string("1-1")}, {"vendor_id", 1}, {"product_id", 2},
                          {"description", std::string("D")}, {"connected", false}};
  EXPECT_EQ(UsbDeviceInfo::fromMap(full).productId, 2);
  // Each key in turn is first left out and then given the wrong type, with the other four intact,
  // so a failure points to that key alone.
  for (const char* key : {"id", "vendor_id", "product_id", "description", "connected"}) {
    SCOPED_TRACE(key);
    DeviceMap missing = full;
    missing.erase(key);
    EXPECT_THROW(UsbDeviceInfo::fromMap(missing), SpiceUsbredirException);
    DeviceMap wrong = full;
    // The two text entries get a number and the other three get "x".
    wrong[key] = std::string(key) == "id" || std::string(key) == "description" ? DeviceField(7) : DeviceField("x");
    EXPECT_THROW(UsbDeviceInfo::fromMap(wrong), SpiceUsbredirException);
  }
}

TEST(SpiceScancodes, CharactersMapToUsLayoutMakeCodes) {
  struct Row {
    const char* c;
    int code;
    bool shift;
  };
  // Characters on the same key share a code and differ in shift, as "a" and "A" do with 30. The
  // last row holds input without a key: a non-ASCII letter, two characters, the empty string, tab
  // and DEL. These give code 0 without shift.
  const Row rows[] = {
      {"a", 30, false}, {"A", 30, true}, {"z", 44, false}, {"Z", 44, true}, {"q", 16, false}, {"m", 50, false},
      {"1", 2, false},  {"5", 6, false}, {"0", 11, false}, {"%", 6, true},  {" ", 57, false}, {"-", 12, false},
      {"_", 12, true},  {"/", 53, false}, {"?", 53, true}, {"~", 41, true}, {"`", 41, false}, {"\\", 43, false},
      {"|", 43, true},  {"\"", 40, true}, {"'", 40, false}, {":", 39, true}, {"<", 51, true}, {">", 52, true},
      {"é", 0, false},  {"ab", 0, false}, {"", 0, false}, {"\t", 0, false}, {"\x7f", 0, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.c);
    EXPECT_EQ(SpiceScancode::charToScancode(row.c), (ScancodeResult{row.code, row.shift}));
  }
}

TEST(SpiceScancodes, EveryPrintableAsciiCharacterHasAKeyAndShiftExactlyWhereTheLayoutNeedsIt) {
  // Every character that needs Shift on a US keyboard. Membership here is compared with the
  // table's answer, so a shift that is wrongly set fails as well as one that is missing.
  const std::string shifted = "!@#$%^&*()_+{}|:\"~<>?ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  // The loop covers 32 to 126 and ends with c at 127, which still fits a signed char.
  for (char c = ' '; c <= '~'; ++c) {
    SCOPED_TRACE(std::string(1, c));
    const ScancodeResult r = SpiceScancode::charToScancode(std::string(1, c));
    EXPECT_NE(r.scancode, 0);
    EXPECT_EQ(r.needShift, shifted.find(c) != std::string::npos);
  }
}
