// The footer's host line, version and clock, and the busy overlay that takes
// every click.

#include <gtkmm/button.h>
#include <gtkmm/label.h>
#include <unistd.h>

#include <climits>
#include <regex>

#include "orvik/components/app_footer.h"
#include "orvik/components/loading_widget.h"
#include "screens_support.h"

using namespace screens;
using orvik::AppFooter;
using orvik::LoadingWidget;

namespace {

using Iface = AppFooter::NetworkInterface;
using Addr = AppFooter::InterfaceAddress;

// The interface lists are built by hand, so the result does not depend on the network of the
// machine that runs the test.
TEST(FooterAddress, FirstIpv4OfTheFirstInterfaceThatHasOne) {
  struct Case {
    const char* what;
    std::vector<Iface> interfaces;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"nothing", {}, ""},
      {"loopback only", {{"lo", {{true, true, "127.0.0.1"}}}}, ""},
      {"IPv6 only", {{"eth0", {{false, false, "2001:db8::5"}}}}, ""},
      {"IPv6 before IPv4 on one interface", {{"eth0", {{false, false, "2001:db8::5"}, {true, false, "10.0.0.7"}}}},
       "10.0.0.7"},
      {"first interface in the system's order",
       {{"wlan0", {{false, false, "2001:db8::9"}}},
        {"eth1", {{true, false, "192.168.1.20"}, {true, false, "192.168.1.21"}}},
        {"eth0", {{true, false, "10.0.0.7"}}}},
       "192.168.1.20"},
      {"a loopback address on an ordinary interface is skipped",
       {{"dummy0", {{true, true, "127.0.0.2"}}}, {"eth0", {{true, false, "10.0.0.7"}}}},
       "10.0.0.7"},
  };
  for (const auto& c : cases) EXPECT_EQ(AppFooter::firstIpv4(c.interfaces), c.shown) << c.what;
}

// This one asks the real machine, so it can check just what must be absent. A machine with no
// other interface passes with an empty loop.
TEST(FooterAddress, ListingLeavesOutLoopbackAndLinkLocal) {
  for (const auto& i : AppFooter::listInterfaces()) {
    EXPECT_NE(i.name, "lo");
    for (const auto& a : i.addresses) {
      // rfind with position 0 matches at the start of the text or not at all, so a result of 0
      // means "begins with".
      EXPECT_NE(a.text.rfind("169.254.", 0), 0u) << a.text;
      EXPECT_NE(a.text.rfind("fe80:", 0), 0u) << a.text;
    }
  }
}

TEST(FooterClock, TwoDigitsPerFieldAndNoYear) {
  // std::tm counts years from 1900 and months from 0, so month 2 is March and prints as 03. The
  // single-digit values show the padding, the second set the upper ends.
  std::tm t{};
  t.tm_year = 2025 - 1900;
  t.tm_mon = 2;
  t.tm_mday = 7;
  t.tm_hour = 9;
  t.tm_min = 5;
  t.tm_sec = 2;
  EXPECT_EQ(AppFooter::formatTime(t), "03-07 09:05:02");
  t.tm_mon = 11;
  t.tm_mday = 31;
  t.tm_hour = 23;
  t.tm_min = 59;
  t.tm_sec = 59;
  EXPECT_EQ(AppFooter::formatTime(t), "12-31 23:59:59");
}

TEST(Footer, ShowsHostAddressVersionAndARunningClock) {
  TestScreen s(1920, 1080, "zh");
  auto* footer = Gtk::make_managed<AppFooter>();
  // Set before the footer reaches its screen: the clock is never empty.
  EXPECT_TRUE(std::regex_match(footer->currentTime(), std::regex(R"(\d\d-\d\d \d\d:\d\d:\d\d)")))
      << footer->currentTime();
  s.page->pack_end(*footer, false, false);
  footer->show();
  settle(100);

  // HOST_NAME_MAX leaves out the closing zero. The array starts zeroed and its last byte is held
  // back from gethostname, so a name cut short still ends properly.
  char host[HOST_NAME_MAX + 1] = {};
  gethostname(host, sizeof host - 1);
  // The expected address comes from the machine itself. Without an IPv4 address it is empty and
  // the line ends after "IP: ".
  const std::string ip = AppFooter::firstIpv4(AppFooter::listInterfaces());
  EXPECT_EQ(named<Gtk::Label>(*footer, "footer-host").get_text(), std::string("主机名: ") + host + "    IP: " + ip);
  EXPECT_EQ(named<Gtk::Label>(*footer, "footer-copyright").get_text(), s.l10n->copyright() + "  V4.1.0+f4fb90c");

  auto& clock = named<Gtk::Label>(*footer, "footer-clock");
  // No main loop runs between this read and the comparison below, so no timer callback can fall
  // between them.
  const std::string first = clock.get_text();
  EXPECT_EQ(first, footer->currentTime());
  ASSERT_TRUE(waitFor([&] { return clock.get_text() != first; }, 2500)) << "the clock ticks every second";

  // 36 design units high along the bottom, the copyright in the middle.
  auto bar = footer->get_allocation();
  EXPECT_NEAR(bar.get_height(), 36, 2);
  EXPECT_EQ(bar.get_y() + bar.get_height(), 1080);
  auto centre = named<Gtk::Label>(*footer, "footer-copyright").get_allocation();
  EXPECT_NEAR(centre.get_x() + centre.get_width() / 2.0, bar.get_x() + bar.get_width() / 2.0, 2);
}

TEST(LoadingOverlay, TakesEveryClickAndCutsALongMessage) {
  TestScreen s;
  auto* below = Gtk::make_managed<Gtk::Button>("below");
  below->set_size_request(400, 300);
  below->set_halign(Gtk::ALIGN_CENTER);
  below->set_valign(Gtk::ALIGN_CENTER);
  below->set_vexpand(true);
  int clicks = 0;
  below->signal_clicked().connect([&] { ++clicks; });
  s.page->pack_start(*below, true, true);
  below->show();
  settle();
  click(*below);
  // This first click proves that the button reacts, so an unchanged count later is the overlay's
  // doing.
  ASSERT_EQ(clicks, 1);

  std::string message;
  // The piece has 28 characters, so the message has 560, far more than two lines of a label 160
  // wide can hold.
  for (int i = 0; i < 20; ++i) message += "Processing the power action ";
  auto* loading = Gtk::make_managed<LoadingWidget>(message);
  auto* screen = dynamic_cast<Gtk::Overlay*>(s.page->get_parent());
  ASSERT_NE(screen, nullptr);
  screen->add_overlay(*loading);
  loading->show();
  settle(100);
  EXPECT_EQ(loading->get_allocation().get_width(), 1920) << "it covers the whole area it is laid over";
  // The button's corner, away from the card in the middle, and its centre.
  clickAt(*below, 10, 10);
  click(*below);
  EXPECT_EQ(clicks, 1);

  auto& text = named<Gtk::Label>(*loading, "loading-message");
  // The label keeps the whole message; the cut is made in its layout alone.
  EXPECT_EQ(text.get_text(), message);
  EXPECT_TRUE(text.get_layout()->is_ellipsized());
  EXPECT_EQ(text.get_layout()->get_line_count(), 2);
  EXPECT_NEAR(text.get_allocation().get_width(), 160, 2);
  auto& spinner = named<Gtk::Widget>(*loading, "loading-spinner");
  EXPECT_NEAR(spinner.get_allocation().get_width(), 80, 2);
  EXPECT_NEAR(spinner.get_allocation().get_height(), 80, 2);

  // Gtk::Bin has a remove() without arguments that hides the container's, so the cast is needed to
  // name the child. The text and spinner references point into the overlay widget and are dead
  // after the delete.
  static_cast<Gtk::Container*>(screen)->remove(*loading);
  delete loading;
  settle();
  click(*below);
  EXPECT_EQ(clicks, 2) << "once taken away, the screen below takes input again";
}

}  // namespace
