/*
 * Checks how the client tells an embedded runtime from a plain desktop install. The probe is
 * tested on made-up inputs, so its rules need no real environment, and the filter that picks the
 * runtime's options from a command line is tested alone and then together with the probe. The
 * process-wide answer is kept after the first call, so its test has to reset it before setting up
 * the environment.
 */
#include <gtest/gtest.h>
#include <orvik/utils/platform_utils.h>

#include <cstdlib>

using orvik::PlatformUtils;

namespace {

// A plain install that probes false. Each case in the table changes one thing in it, so a true
// result can come only from that change. The maps are filled in here because some cases append to
// them.
PlatformUtils::ProbeInput desktop() {
  PlatformUtils::ProbeInput in;
  in.executablePath = "/opt/orvik/desktop_runner";
  in.resolvedExecutablePath = "/opt/orvik/desktop_runner";
  in.processMaps = "7f00-7f10 r-xp 0 08:01 1 /opt/orvik/lib/libtoolkit.so\n";
  return in;
}

TEST(PlatformUtils, ProbeTable) {
  struct Case {
    const char* name;
    void (*change)(PlatformUtils::ProbeInput&);
    bool expected;
  };
  const Case cases[] = {
      {"plain desktop install", [](PlatformUtils::ProbeInput&) {}, false},
      {"runtime --bundle option", [](PlatformUtils::ProbeInput& i) { i.runtimeOptions = {"--bundle=/x"}; }, true},
      {"bundle directory", [](PlatformUtils::ProbeInput& i) { i.executablePath = "/opt/app/bundle/desktop_runner"; },
       true},
      {"resolved into a bundle",
       [](PlatformUtils::ProbeInput& i) { i.resolvedExecutablePath = "/opt/app/bundle/desktop_runner"; }, true},
      {"backend gbm", [](PlatformUtils::ProbeInput& i) { i.backend = "gbm"; }, true},
      {"backend wayland", [](PlatformUtils::ProbeInput& i) { i.backend = "wayland"; }, true},
      {"backend drm is not one", [](PlatformUtils::ProbeInput& i) { i.backend = "drm"; }, false},
      {"backend upper case is not one", [](PlatformUtils::ProbeInput& i) { i.backend = "X11"; }, false},
      {"engine library mapped",
       [](PlatformUtils::ProbeInput& i) { *i.processMaps += "7f20 r-xp 0 08:01 2 /usr/lib/libtoolkit_elinux_wayland.so\n"; },
       true},
      {"engine package mapped",
       [](PlatformUtils::ProbeInput& i) { *i.processMaps += "7f20 r-xp 0 08:01 2 /usr/share/toolkit-elinux/lib.so\n"; },
       true},
      {"maps unreadable", [](PlatformUtils::ProbeInput& i) { i.processMaps.reset(); }, false},
  };
  for (const auto& c : cases) {
    // Built anew for each case, so no change carries over to the next.
    auto in = desktop();
    c.change(in);
    EXPECT_EQ(PlatformUtils::probe(in), c.expected) << c.name;
  }
}

// Only the embedder's runtime has options of its own; whatever is given to the
// native runner (a link, or an option of the client's) is the client's.
TEST(PlatformUtils, RuntimeOptionsComeOnlyFromTheRuntime) {
  using V = std::vector<std::string>;
  struct Case {
    V commandLine;
    V expected;
  };
  // Options count only if the program itself is the runtime, and only up to the first argument
  // that is not an option. In the fourth case "program" ends the list, so the later "--bundle=z"
  // is left out; a bare "--" ends it too. An empty command line gives an empty list.
  const Case cases[] = {
      {{"/opt/orvik/desktop_runner", "--bundle=/opt/x"}, {}},
      {{"/opt/orvik/desktop_runner", "--bundle"}, {}},
      {{"desktop_runner", "orvik://connect?payload=e30"}, {}},
      {{"/usr/bin/toolkit-elinux", "--bundle=/opt/app", "--fullscreen", "program", "--bundle=z"},
       {"--bundle=/opt/app", "--fullscreen"}},
      {{"/usr/bin/toolkit-elinux-client", "--bundle=/opt/app"}, {"--bundle=/opt/app"}},
      {{"/usr/bin/toolkit-elinux", "--", "--bundle"}, {}},
      {{}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(PlatformUtils::runtimeOptionsOf(c.commandLine), c.expected) << testing::PrintToString(c.commandLine);
  // What the probe makes of them.
  auto in = desktop();
  // The table above shows that a --bundle option alone makes the probe true. Here the native
  // runner was given it, so the filter drops it and the probe stays false.
  in.runtimeOptions = PlatformUtils::runtimeOptionsOf({"/opt/orvik/desktop_runner", "--bundle=/opt/x"});
  EXPECT_FALSE(PlatformUtils::probe(in));
}

TEST(PlatformUtils, FirstAnswerHoldsForTheProcess) {
  // An earlier call in this process may have fixed the answer already, and an inherited backend
  // variable could decide it, so both are cleared before the first call.
  PlatformUtils::resetForTesting();
  unsetenv(PlatformUtils::kBackendVariable);
  bool first = PlatformUtils::isELinux();
  EXPECT_FALSE(first) << "the test binary runs outside any bundle";
  // A fresh probe would answer true for this backend, so an unchanged false shows that the first
  // answer was kept.
  setenv(PlatformUtils::kBackendVariable, "wayland", 1);
  EXPECT_EQ(PlatformUtils::isELinux(), first);
  unsetenv(PlatformUtils::kBackendVariable);
}

TEST(PlatformUtils, IsAndroidTvIsFalse) {
  auto f = PlatformUtils::isAndroidTV();
  // It must be ready on return, as no main loop runs here to complete it later.
  ASSERT_TRUE(f.ready());
  EXPECT_FALSE(f.get());
}

}  // namespace
