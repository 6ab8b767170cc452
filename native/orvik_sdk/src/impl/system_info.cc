#include "system_info.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>

#include "util.h"

namespace orvik::sdk::impl::sys {

std::string pickMacAddress(const std::vector<Interface>& interfaces) {
  for (const auto& itf : interfaces) {
    if (itf.loopback || itf.hwAddr.empty()) continue;
    if (std::all_of(itf.hwAddr.begin(), itf.hwAddr.end(), [](unsigned char b) { return b == 0; }))
      continue;
    std::string out;
    char buf[4];
    for (size_t i = 0; i < itf.hwAddr.size(); ++i) {
      std::snprintf(buf, sizeof buf, i ? ":%02x" : "%02x", itf.hwAddr[i]);
      out += buf;
    }
    return out;
  }
  return "none";
}

std::vector<Interface> listInterfaces() {
  std::vector<Interface> out;
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (auto* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_PACKET) continue;
    Interface itf;
    itf.name = a->ifa_name ? a->ifa_name : "";
    itf.loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
    auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
    size_t n = std::min<size_t>(ll->sll_halen, sizeof ll->sll_addr);
    itf.hwAddr.assign(ll->sll_addr, ll->sll_addr + n);
    out.push_back(std::move(itf));
  }
  ::freeifaddrs(list);
  return out;
}

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool hasControl(const std::string& s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7F;
  });
}

}  // namespace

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
    if (i + 2 >= raw.size()) return raw;
    int hi = hexValue(raw[i + 1]), lo = hexValue(raw[i + 2]);
    if (hi < 0 || lo < 0) return raw;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  if (out.empty() || !isValidUtf8(out) || hasControl(out)) return raw;
  return out;
}

}  // namespace orvik::sdk::impl::sys
