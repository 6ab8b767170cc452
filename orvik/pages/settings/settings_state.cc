/*
 * Holds what the settings card shows, checks typed addresses and passes values to and from
 * ConfigService. Construction loads the stored values and the setters change memory; the
 * coroutines store a language at once, test the typed address through ApiService or save the
 * card's three keys. A coroutine can outlast the page that started it, so what it reports goes
 * through _slot, which shows nothing when no page is shown. A page must attach() to be told of
 * changes and detach() before it is destroyed.
 */
#include "orvik/pages/settings/settings_state.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "orvik/services/api_service.h"
#include "orvik/services/config_service.h"
#include "orvik/services/sdk_log_service.h"
#include "orvik/utils/window_titles.h"

namespace orvik {
namespace {

LogService& log() { return LogService::instance(); }
const char* boolText(bool v) { return v ? "true" : "false"; }

bool isHostName(const std::string& host) {
  if (host.empty() || host.size() > 253) return false;
  if (!std::all_of(host.begin(), host.end(),
                   [](unsigned char c) { return std::isalnum(c) || c == '.' || c == '-'; }))
    return false;
  // Every label has one to 63 characters and neither starts nor ends with a hyphen.
  size_t start = 0;
  // Runs once more when start equals the length, to catch an empty last label: for "a." the second
  // turn has start 2, finds no characters and refuses the name.
  while (start <= host.size()) {
    size_t dot = host.find('.', start);
    size_t end = dot == std::string::npos ? host.size() : dot;
    if (end == start || end - start > 63) return false;
    if (host[start] == '-' || host[end - 1] == '-') return false;
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return true;
}

// Five digits at most keep std::stoi within 99999, so it cannot overflow. Leading zeros pass, as
// in "00080"; "0" and "65536" are refused.
bool isPort(const std::string& port) {
  if (port.empty() || port.size() > 5) return false;
  if (!std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); })) return false;
  int v = std::stoi(port);
  return v >= 1 && v <= 65535;
}

}  // namespace

const std::vector<SettingsState::Language>& SettingsState::languages() {
  static const std::vector<Language> table = {
      {"zh-cn", "中文", "zh"},        {"zh-tw", "繁體中文", "zh_TW"}, {"en-us", "English", "en"},
      {"ja", "日本語", "ja"},         {"ko", "한국어", "ko"},          {"de", "Deutsch", "de"},
      {"fr", "Français", "fr"},       {"es", "Español", "es"},        {"ru", "Русский", "ru"},
      {"pt", "Português", "pt"},      {"ar", "العربية", "ar"},        {"th", "ไทย", "th"},
      {"vi", "Tiếng Việt", "vi"},
  };
  return table;
}

std::string SettingsState::valueForCode(const std::optional<std::string>& code) {
  if (code)
    for (const auto& l : languages())
      if (*code == l.code) return l.value;
  return "zh-cn";
}

std::string SettingsState::codeForValue(const std::string& value) {
  // "en" is no drop-down value, the table has "en-us"; without this line it would come back as
  // "zh".
  if (value == "en") return "en";
  for (const auto& l : languages())
    if (value == l.value) return l.code;
  return "zh";
}

std::string SettingsState::trim(const std::string& s) {
  auto blank = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  size_t b = 0, e = s.size();
  while (b < e && blank(s[b])) ++b;
  while (e > b && blank(s[e - 1])) --e;
  return s.substr(b, e - b);
}

bool SettingsState::acceptableServerAddress(const std::string& text) {
  if (text.empty()) return true;
  if (text.size() > kMaxAddressLength) return false;
  std::string rest = text;
  std::string lowered = rest;
  std::transform(lowered.begin(), lowered.end(), lowered.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lowered.rfind("https://", 0) == 0)
    rest = rest.substr(8);
  else if (lowered.rfind("http://", 0) == 0)
    rest = rest.substr(7);
  else if (lowered.find("://") != std::string::npos)
    return false;
  if (!rest.empty() && rest.back() == '/') rest.pop_back();
  if (rest.empty()) return false;
  // A path, query, fragment, credentials or blanks have no place in a server address.
  if (rest.find_first_of("/?#@ \t\\") != std::string::npos) return false;
  // Bytes outside ASCII are refused, so an international name has to be typed in its ASCII form.
  if (std::any_of(rest.begin(), rest.end(), [](unsigned char c) { return c < 0x20 || c >= 0x7f; })) return false;
  std::string host, port;
  if (rest.front() == '[') {
    auto close = rest.find(']');
    if (close == std::string::npos) return false;
    host = rest.substr(1, close - 1);
    std::string after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return false;
      port = after.substr(1);
      if (!isPort(port)) return false;
    }
    in6_addr addr{};
    return inet_pton(AF_INET6, host.c_str(), &addr) == 1;
  }
  auto colon = rest.find(':');
  if (colon != std::string::npos) {
    if (rest.find(':', colon + 1) != std::string::npos) return false;  // a bare IPv6 address is ambiguous
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
    if (!isPort(port)) return false;
  } else {
    host = rest;
  }
  return isHostName(host);
}

SettingsState::SettingsState() { _loadSettings(); }

// The same page is kept twice: _slot knows it as a plain screen, _cardHost adds the window title.
// Both have to change together, because host() tests one and returns the other.
void SettingsState::attach(SettingsCardHost* host) {
  _cardHost = host;
  _slot.attach(host);
}

void SettingsState::detach(SettingsCardHost* host) {
  if (_cardHost == host) _cardHost = nullptr;
  _slot.detach(host);
}

SettingsCardHost* SettingsState::host() const { return _slot.shown() ? _cardHost : nullptr; }

// A getter that throws ends the loading there: values already read are kept, the others stay at
// their initial values and the card still opens.
void SettingsState::_loadSettings() {
  auto& config = ConfigService::instance();
  try {
    _address = config.serverAddress();
    _ignoreSsl = config.ignoreSSL();
    _language = valueForCode(config.getLocale());
  } catch (...) {
    log().error(LogCategory::system, "Failed to load settings", std::current_exception());
  }
}

void SettingsState::setIgnoreSsl(bool on) {
  _ignoreSsl = on;
  _slot.redraw();
}

// Takes the value by copy, since the caller's string may be gone once this coroutine is suspended.
// The choice is shown before it is stored, and stays shown if a save error is reported.
toolkit::Task<> SettingsState::saveLanguage(std::string value) {
  _language = value;
  _slot.redraw();
  const std::string code = codeForValue(value);
  auto& config = ConfigService::instance();
  co_await config.setLocale(code);
  log().info(LogCategory::system, "Language changed to: " + code);
  if (auto* h = host()) h->setWindowTitle(windowTitleFor(code));
  if (!config.lastSaveError().empty() && _slot.shown())
    co_await _slot.notify(SettingsNotice::saveSettingsFailed, config.lastSaveError());
}

toolkit::Task<> SettingsState::testServer() {
  if (_testing) co_return;
  const std::string address = trim(_address);
  // Empty is refused here although a save accepts it: there is no typed server to test.
  if (address.empty()) {
    co_await _slot.notify(SettingsNotice::pleaseInputServerAddress);
    co_return;
  }
  if (!acceptableServerAddress(address)) {
    co_await _slot.notify(SettingsNotice::serverAddressFormatError);
    co_return;
  }
  // Set after the checks, so a refused address leaves the button idle. It stays set until the
  // result message is closed, and the catch below keeps an exception from leaving it set.
  _testing = true;
  _slot.redraw();
  try {
    bool ok = co_await ApiService::instance().testConnection(address);
    if (_slot.shown())
      co_await _slot.notify(ok ? SettingsNotice::connectionTestSuccess : SettingsNotice::connectionTestFailed);
  } catch (...) {
    log().error(LogCategory::system, "Server test failed", std::current_exception());
  }
  _testing = false;
  _slot.redraw();
}

toolkit::Task<> SettingsState::saveSettings() {
  const std::string address = trim(_address);
  if (!acceptableServerAddress(address)) {
    co_await _slot.notify(SettingsNotice::serverAddressFormatError);
    co_return;
  }
  auto& config = ConfigService::instance();
  // Carries the reason out of the catch block, because co_await is not allowed in a handler. Empty
  // means success, which is why a blank description is replaced by "unknown error".
  std::string failure;
  try {
    nlohmann::json values = nlohmann::json::object();
    values["server"] = address;
    values["ignore_ssl"] = _ignoreSsl;
    values["language"] = codeForValue(_language);
    co_await config.setMany(values);
    co_await config.saveToFile(false);
    // Turns a recorded write error into an exception, so both kinds of failure are logged and
    // described in one place.
    if (!config.lastSaveError().empty()) throw std::runtime_error(config.lastSaveError());
    log().info(LogCategory::system, std::string("ORVIK external mode set to: ") + boolText(config.orvikExternalMode()));
    log().info(LogCategory::system, std::string("ORVIK use relay set to: ") + boolText(config.orvikUseRelay()));
    log().info(LogCategory::system, std::string("瘦客户端模式设置为: ") + boolText(config.thinMode()));
    log().info(LogCategory::system, std::string("远程管理模式设置为: ") + boolText(config.remoteMgr()));
    log().info(LogCategory::system, std::string("隐藏设置按钮设置为: ") + boolText(config.hideSetting()));
    log().info(LogCategory::system, "Settings saved");
  } catch (...) {
    auto error = std::current_exception();
    log().error(LogCategory::system, "Failed to save settings", error);
    failure = describeError(error);
    if (failure.empty()) failure = "unknown error";
  }
  if (!_slot.shown()) co_return;
  if (failure.empty())
    co_await _slot.notify(SettingsNotice::saveSuccess);
  else
    co_await _slot.notify(SettingsNotice::saveSettingsFailed, failure);
}

}  // namespace orvik
