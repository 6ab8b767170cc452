/*
 * Checks the text of an ICE candidate and hands back a tidied copy, or throws WebRtcError naming
 * the first rule broken. The line is stripped of its wrapping, split at blanks into eight fixed
 * fields, and then read as name/value pairs. The small predicates above the entry point judge
 * single fields and keep no state.
 */
#include "candidate.h"

#include <gio/gio.h>

#include <algorithm>
#include <cctype>
#include <vector>

#include "webrtc/types.h"

namespace webrtc {
namespace {

// The length cap lets callers convert the digits without overflow, as long as this test comes
// first: ten digits reach at most 9999999999, which fits the unsigned long long that stoull
// returns.
bool allDigits(std::string_view s, size_t maxLen) {
  return !s.empty() && s.size() <= maxLen && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

bool isIceChar(unsigned char c) { return std::isalnum(c) || c == '+' || c == '/'; }

bool isToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) {
    return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`{|}~").find(static_cast<char>(c)) != std::string_view::npos;
  });
}

bool isAddress(const std::string& s) {
  // Accepts IPv4 and IPv6 literals; the parsed object is a new reference, released at once because
  // only the success matters.
  if (GInetAddress* a = g_inet_address_new_from_string(s.c_str())) {
    g_object_unref(a);
    return true;
  }
  // Host names, the mDNS ".local" names browsers hand out among them.
  return !s.empty() && s.size() <= 253 && s.front() != '-' && s.front() != '.' &&
         std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isalnum(c) || c == '-' || c == '.'; });
}

// A run of blanks counts as one separator, and blanks at either end add no empty field.
std::vector<std::string> splitBlanks(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    size_t j = i;
    while (j < s.size() && s[j] != ' ') ++j;
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

[[noreturn]] void bad(const std::string& why) { throw WebRtcError("ICE candidate " + why); }

}  // namespace

// Empty text fails the prefix check and throws. The result has lost any leading "a=" and trailing
// line ends, but inner blanks stay as given.
std::string checkCandidate(std::string_view text) {
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.remove_suffix(1);
  if (text.rfind("a=", 0) == 0) text.remove_prefix(2);
  constexpr std::string_view kPrefix = "candidate:";
  if (text.rfind(kPrefix, 0) != 0) bad("does not start with \"candidate:\"");
  auto f = splitBlanks(text.substr(kPrefix.size()));
  // foundation component transport priority address port "typ" type
  if (f.size() < 8) bad("has too few fields");
  if (f[0].size() > 32 || !std::all_of(f[0].begin(), f[0].end(), [](unsigned char c) { return isIceChar(c); }))
    bad("has a bad foundation");
  if (!allDigits(f[1], 3) || std::stoi(f[1]) == 0) bad("has a bad component id");
  if (!isToken(f[2])) bad("has a bad transport");
  if (!allDigits(f[3], 10) || std::stoull(f[3]) > 0xffffffffULL) bad("has a bad priority");
  if (!isAddress(f[4])) bad("has a bad address");
  if (!allDigits(f[5], 5) || std::stoi(f[5]) > 65535) bad("has a bad port");
  if (f[6] != "typ") bad("lacks \"typ\"");
  if (!isToken(f[7])) bad("has a bad candidate type");
  // The rest comes in name/value pairs (raddr, rport, tcptype, generation...).
  if ((f.size() - 8) % 2 != 0) bad("has an extension without a value");
  // The even count checked above keeps i + 1 in range: with 12 fields, i takes 8 and 10. Unknown
  // names pass with their values unchecked.
  for (size_t i = 8; i < f.size(); i += 2) {
    if (!isToken(f[i])) bad("has a bad extension name");
    if (f[i] == "raddr" && !isAddress(f[i + 1])) bad("has a bad related address");
    if (f[i] == "rport" && (!allDigits(f[i + 1], 5) || std::stoi(f[i + 1]) > 65535)) bad("has a bad related port");
  }
  return std::string(text);
}

}  // namespace webrtc
