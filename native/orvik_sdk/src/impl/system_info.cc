/*
 * Reads the network interfaces, chooses one hardware address from them as a stable identity, and
 * decodes display names. listInterfaces builds the list from sysfs, or from getifaddrs when that
 * folder cannot be opened, and pickMacAddress then goes through it in three passes of falling
 * strictness. The last pass takes the first match, so it relies on the sorting done in
 * listInterfaces. decodeVmName is separate and shares just hexValue with the address parser.
 */
#include "system_info.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "util.h"

namespace orvik::sdk::impl::sys {

namespace {

// Also true for an empty address, so bestPhysical skips interfaces that have none.
bool allZero(const std::vector<unsigned char>& a) {
  return std::all_of(a.begin(), a.end(), [](unsigned char b) { return b == 0; });
}

// The multicast bit can never name an interface; the locally administered bit
// marks addresses that software made up (virtual machines, containers,
// randomised Wi-Fi addresses).
bool unicast(const std::vector<unsigned char>& a) { return !a.empty() && (a[0] & 0x01) == 0; }
// An address starting with 02 passes unicast but fails here, because bit 0x02 is set; one starting
// with 00 passes both.
bool universal(const std::vector<unsigned char>& a) { return unicast(a) && (a[0] & 0x02) == 0; }

std::string formatted(const std::vector<unsigned char>& a) {
  std::string out;
  // Room for a colon, two digits and the terminating zero.
  char buf[4];
  for (size_t i = 0; i < a.size(); ++i) {
    std::snprintf(buf, sizeof buf, i ? ":%02x" : "%02x", a[i]);
    out += buf;
  }
  return out;
}

const Interface* bestPhysical(const std::vector<Interface>& interfaces,
                              bool (*addressOk)(const std::vector<unsigned char>&)) {
  const Interface* best = nullptr;
  for (const auto& itf : interfaces) {
    if (!itf.physical || itf.loopback || allZero(itf.hwAddr) || !addressOk(itf.hwAddr)) continue;
    // Up beats down, and between equals the smaller name wins: eth1 up is preferred to eth0 down.
    // Names compare as text, so eth10 comes before eth2.
    if (!best || (itf.up && !best->up) || (itf.up == best->up && itf.name < best->name)) best = &itf;
  }
  return best;
}

// nullopt when the file cannot be opened or holds no line; callers replace that with a default.
std::optional<std::string> firstLine(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "aa:bb:cc:dd:ee:ff" as sysfs writes it; empty for anything else.
std::vector<unsigned char> parseHwAddr(const std::string& text) {
  std::vector<unsigned char> out;
  size_t i = 0;
  while (i < text.size()) {
    // A lone digit at the end makes the whole text invalid.
    if (i + 1 >= text.size()) return {};
    int hi = hexValue(text[i]), lo = hexValue(text[i + 1]);
    if (hi < 0 || lo < 0) return {};
    out.push_back(static_cast<unsigned char>(hi * 16 + lo));
    i += 2;
    if (i == text.size()) break;
    // After a pair there must be either the end or a colon with more behind it, so both "aa-bb"
    // and "aa:" give an empty result.
    if (text[i] != ':') return {};
    ++i;
    if (i == text.size()) return {};
  }
  return out;
}

std::vector<Interface> fromGetifaddrs() {
  std::vector<Interface> out;
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (auto* a = list; a; a = a->ifa_next) {
    // Entries of other families repeat the same interface for its IP addresses; the AF_PACKET one
    // carries the hardware address.
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_PACKET) continue;
    Interface itf;
    itf.name = a->ifa_name ? a->ifa_name : "";
    itf.loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
    itf.up = (a->ifa_flags & IFF_UP) != 0 && (a->ifa_flags & IFF_RUNNING) != 0;
    auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
    // The reported length can exceed the array in sockaddr_ll, so it is capped before the copy.
    size_t n = std::min<size_t>(ll->sll_halen, sizeof ll->sll_addr);
    itf.hwAddr.assign(ll->sll_addr, ll->sll_addr + n);
    out.push_back(std::move(itf));
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace

std::string pickMacAddress(const std::vector<Interface>& interfaces) {
  if (const Interface* itf = bestPhysical(interfaces, universal)) return formatted(itf->hwAddr);
  if (const Interface* itf = bestPhysical(interfaces, unicast)) return formatted(itf->hwAddr);
  // Neither physical nor up is looked at here, so this pass can still find an address in the
  // getifaddrs list, where physical stays false.
  for (const auto& itf : interfaces) {
    if (itf.loopback || itf.hwAddr.empty() || allZero(itf.hwAddr)) continue;
    return formatted(itf.hwAddr);
  }
  return "none";
}

std::vector<Interface> listInterfaces(const std::string& sysfsNet) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::directory_iterator it(sysfsNet, ec);
  if (ec) return fromGetifaddrs();
  std::vector<std::pair<long, Interface>> found;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path dir = it->path();
    Interface itf;
    itf.name = dir.filename().string();
    itf.hwAddr = parseHwAddr(firstLine(dir / "address").value_or(""));
    // Base 16 accepts the 0x prefix sysfs writes: "0x9" is 8 + 1, loopback and up.
    unsigned long flags = std::strtoul(firstLine(dir / "flags").value_or("0").c_str(), nullptr, 16);
    // ARPHRD_LOOPBACK
    itf.loopback = (flags & IFF_LOOPBACK) != 0 || firstLine(dir / "type").value_or("") == "772";
    std::string oper = firstLine(dir / "operstate").value_or("");
    // Drivers that do not track the carrier say "unknown" while working.
    itf.up = (flags & IFF_UP) != 0 && (oper == "up" || oper == "unknown");
    itf.physical = fs::exists(dir / "device", ec);
    // A missing index reads as 0 and sorts to the front.
    long index = std::strtol(firstLine(dir / "ifindex").value_or("0").c_str(), nullptr, 10);
    found.emplace_back(index, std::move(itf));
  }
  // Directory order is unspecified, so the index restores a repeatable one, with the name settling
  // ties.
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first < b.first : a.second.name < b.second.name;
  });
  std::vector<Interface> out;
  for (auto& f : found) out.push_back(std::move(f.second));
  return out;
}

namespace {

bool hasControl(const std::string& s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    // Where char is signed, a UTF-8 byte such as 0xE5 would be negative and pass for a control
    // character without this cast.
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7F;
  });
}

}  // namespace

// Decoding is all or nothing: any malformed, non-UTF-8 or control-bearing result gives back raw
// unchanged.
std::string decodeVmName(const std::string& raw) {
  // "b64:" + base64 of the UTF-8 name: how a server passes names that its own
  // store cannot hold.
  if (raw.rfind("b64:", 0) == 0) {
    auto decoded = base64Decode(raw.substr(4));
    if (decoded && !decoded->empty() && isValidUtf8(*decoded) && !hasControl(*decoded))
      return *decoded;
    return raw;
  }
  // Percent-encoded UTF-8 ("%E5%8A%9E%E5%85%AC").
  if (raw.find('%') == std::string::npos) return raw;
  std::string out;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      out += raw[i];
      continue;
    }
    // Two characters must follow the sign, so "50%" comes back as it is.
    if (i + 2 >= raw.size()) return raw;
    int hi = hexValue(raw[i + 1]), lo = hexValue(raw[i + 2]);
    if (hi < 0 || lo < 0) return raw;
    // "%E5" gives 14 * 16 + 5 = 229. Decoded output is not scanned again, so "%2541" becomes
    // "%41".
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  if (out.empty() || !isValidUtf8(out) || hasControl(out)) return raw;
  return out;
}

}  // namespace orvik::sdk::impl::sys
