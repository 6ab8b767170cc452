#pragma once
// The status bar along the bottom of the sign-in screen, the desktop list and
// the direct connection: host name and IPv4 address at the left, copyright
// and version in the middle, a running clock at the right.
//
//   page->pack_end(*Gtk::make_managed<AppFooter>(), false, false);
//
// Every footer looks its host information up again and runs its own clock,
// which stops when the footer is destroyed. Its texts come from the catalog
// above it once it is in a window.

#include <gtkmm/box.h>
#include <gtkmm/label.h>
#include <toolkit/lifetime.h>
#include <toolkit/scale.h>
#include <toolkit/timer.h>

#include <ctime>
#include <memory>
#include <string>
#include <vector>

namespace orvik {

class AppFooter : public Gtk::Box, public toolkit::Lifetime {
 public:
  static constexpr const char* kAppVersion = "4.1.0+f4fb90c";

  AppFooter();
  ~AppFooter() override;

  const std::string& hostname() const { return _hostname; }
  const std::string& ipAddress() const { return _ipAddress; }
  const std::string& currentTime() const { return _currentTime; }
  const std::string& appVersion() const { return _appVersion; }

  // One network interface as the operating system lists it, in its order.
  struct InterfaceAddress {
    bool ipv4 = false;
    bool loopback = false;
    std::string text;  // numeric form, "192.168.1.20"
  };
  struct NetworkInterface {
    std::string name;
    std::vector<InterfaceAddress> addresses;
  };
  // The machine's interfaces, without link-local addresses; throws
  // std::system_error when the system cannot list them.
  static std::vector<NetworkInterface> listInterfaces();
  // The first IPv4 address that is not a loopback one, interfaces and their
  // addresses walked in order; empty when there is none.
  static std::string firstIpv4(const std::vector<NetworkInterface>& interfaces);
  // "MM-dd HH:mm:ss".
  static std::string formatTime(const std::tm& localTime);

 private:
  void _loadHostInfo();
  void _loadAppVersion();
  void _startTimeUpdate();
  void _updateTime();
  void rebuild();

  std::string _hostname;
  std::string _ipAddress;
  std::string _currentTime;
  std::string _appVersion;
  toolkit::PeriodicTimer _clockTimer;

  std::unique_ptr<toolkit::ScaledStyleSheet> _style;
  Gtk::Label _host;
  Gtk::Label _copyright;
  Gtk::Label _clock;
};

}  // namespace orvik
