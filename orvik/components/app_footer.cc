#include "orvik/components/app_footer.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <gtkmm/stylecontext.h>

#include <cerrno>
#include <climits>
#include <system_error>

#include "orvik/services/sdk_log_service.h"
#include "orvik/utils/dialog_utils.h"
#include "orvik_i18n/l10n/app_localizations.h"

namespace orvik {

namespace {

std::string footerCss(const toolkit::Scale& s) {
  using D = DialogUtils;
  std::string css;
  css += ".orvik-footer { background-color: rgba(0,0,0,0.38); border-top: 1px solid rgba(255,255,255,0.16); "
         "min-height: " +
         D::length(s, 36) + "; padding: 0 " + D::length(s, 24) + "; }\n";
  css += ".orvik-footer label { color: #c9ccd1; font-size: " + D::font(s, 13) + "; }\n";
  css += ".orvik-footer .orvik-footer-centre { margin: 0 " + D::length(s, 24) + "; }\n";
  return css;
}

// s_addr is in network byte order, so ntohl comes first: leading bytes 169 and 254 then form
// 0xA9FE in the upper half, whatever the lower half holds.
bool isLinkLocal4(const in_addr& a) { return (ntohl(a.s_addr) & 0xFFFF0000u) == 0xA9FE0000u; }  // 169.254/16
bool isLoopback4(const in_addr& a) { return (ntohl(a.s_addr) & 0xFF000000u) == 0x7F000000u; }  // 127/8

}  // namespace

AppFooter::AppFooter()
    : Gtk::Box(Gtk::ORIENTATION_HORIZONTAL),
      _style(std::make_unique<toolkit::ScaledStyleSheet>(toolkit::Scale::current(), footerCss)) {
  set_name("app-footer");
  get_style_context()->add_class("orvik-footer");
  set_hexpand(true);

  _host.set_name("footer-host");
  _host.set_xalign(0);
  _host.set_ellipsize(Pango::ELLIPSIZE_END);
  _host.set_hexpand(true);
  _copyright.set_name("footer-copyright");
  _copyright.get_style_context()->add_class("orvik-footer-centre");
  _copyright.set_ellipsize(Pango::ELLIPSIZE_END);
  _clock.set_name("footer-clock");
  _clock.set_xalign(1);
  _clock.set_hexpand(true);
  // The centre widget stays in the middle: both sides get the same share of
  // what it leaves.
  pack_start(_host, true, true);
  set_center_widget(_copyright);
  pack_end(_clock, true, true);
  show_all_children();

  // The catalog is found once the footer is in its screen.
  signal_hierarchy_changed().connect([this](Gtk::Widget*) { rebuild(); });

  // The order shows in the labels: this call already runs rebuild() while version and time are
  // still empty, and the next two calls fill them in.
  _loadHostInfo();
  _loadAppVersion();
  _startTimeUpdate();
}

// The timer's callback captures this, so it must not fire once the footer is being destroyed.
AppFooter::~AppFooter() { _clockTimer.cancel(); }

std::vector<AppFooter::NetworkInterface> AppFooter::listInterfaces() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) throw std::system_error(errno, std::generic_category(), "getifaddrs");
  std::vector<NetworkInterface> out;
  // getifaddrs reports one entry per address, so an interface with several addresses appears
  // several times and is gathered by name here.
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_name) continue;
    if (a->ifa_flags & IFF_LOOPBACK) continue;
    // Interfaces in the order the system reports them, each once.
    NetworkInterface* entry = nullptr;
    for (auto& i : out)
      if (i.name == a->ifa_name) entry = &i;
    if (!entry) {
      out.push_back(NetworkInterface{a->ifa_name, {}});
      // This pointer holds only until the next push_back may move the vector, so it is looked up
      // afresh for each entry.
      entry = &out.back();
    }
    if (!a->ifa_addr) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (a->ifa_addr->sa_family == AF_INET) {
      const auto& in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr;
      if (isLinkLocal4(in)) continue;
      inet_ntop(AF_INET, &in, text, sizeof text);
      entry->addresses.push_back(InterfaceAddress{true, isLoopback4(in), text});
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      const auto& in6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr;
      if (IN6_IS_ADDR_LINKLOCAL(&in6)) continue;
      inet_ntop(AF_INET6, &in6, text, sizeof text);
      entry->addresses.push_back(InterfaceAddress{false, IN6_IS_ADDR_LOOPBACK(&in6) != 0, text});
    }
  }
  freeifaddrs(list);
  // Drops interfaces left with nothing to show, such as one that is down or has link-local
  // addresses only.
  std::erase_if(out, [](const NetworkInterface& i) { return i.addresses.empty(); });
  return out;
}

// Takes the first match in system order, with no preference among interfaces; an empty string
// means there is none.
std::string AppFooter::firstIpv4(const std::vector<NetworkInterface>& interfaces) {
  for (const auto& i : interfaces)
    for (const auto& a : i.addresses)
      if (a.ipv4 && !a.loopback) return a.text;
  return "";
}

std::string AppFooter::formatTime(const std::tm& t) {
  char buf[32];
  std::strftime(buf, sizeof buf, "%m-%d %H:%M:%S", &t);
  return buf;
}

void AppFooter::_loadHostInfo() {
  try {
    // The buffer starts zeroed and its last byte is kept from gethostname, so even a cut-off name
    // ends in a null.
    char name[HOST_NAME_MAX + 1] = {};
    if (gethostname(name, sizeof name - 1) != 0) throw std::system_error(errno, std::generic_category(), "gethostname");
    // Stored before the interfaces are listed, so a failure there still leaves the host name to
    // show.
    _hostname = name;
    _ipAddress = firstIpv4(listInterfaces());
  } catch (...) {
    LogService::instance().error(LogCategory::system, "Failed to load host info", std::current_exception());
  }
  // Outside the try block, so the captions appear even when the lookup failed.
  rebuild();
}

void AppFooter::_loadAppVersion() {
  _appVersion = kAppVersion;
  rebuild();
}

void AppFooter::_startTimeUpdate() {
  // Sets the time at once; the timer's first tick comes only after a second.
  _updateTime();
  _clockTimer.start(1000, [this] { _updateTime(); });
}

void AppFooter::_updateTime() {
  if (!alive()) return;
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  _currentTime = formatTime(local);
  _clock.set_text(_currentTime);
}

void AppFooter::rebuild() {
  auto catalog = DialogUtils::catalogOf(*this);
  std::string name = catalog->hostname() + ": " + _hostname;
  std::string address = catalog->localIP() + ": " + _ipAddress;
  if (get_direction() == Gtk::TEXT_DIR_RTL) {
    // Each label stays with its value: isolated, a right-to-left line does
    // not reorder a Latin host name or address away from its label.
    name = "\u2068" + name + "\u2069";
    address = "\u2068" + address + "\u2069";
  }
  _host.set_text(name + "    " + address);
  _copyright.set_text(catalog->copyright() + "  V" + _appVersion);
  _clock.set_text(_currentTime);
}

}  // namespace orvik
