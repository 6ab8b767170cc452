// The product's stream plug-in: its two method channels answer the client,
// through the registry, on the main loop.

#include <gtest/gtest.h>
#include <orvik_webrtc/orvik_webrtc.h>
#include <orvik_webrtc/orvik_webrtc_plugin.h>

#include "plugin_host.h"

using namespace plugintest;
using toolkit::MethodResult;

namespace {

struct Call {
  const char* channel;
  const char* method;
  nlohmann::json args;
};

// Found by gtest through the argument's namespace, so a failing case is named like "orvik_webrtc
// disableIME(true)" and not as raw bytes.
void PrintTo(const Call& c, std::ostream* os) { *os << c.channel << " " << c.method << "(" << c.args.dump() << ")"; }

class OrvikWebrtcChannels : public testing::TestWithParam<Call> {};

TEST_P(OrvikWebrtcChannels, CallReachesThePluginAndItsAnswerComesBackOnTheLoop) {
  Host host;
  host.add("OrvikWebrtcPlugin", orvik_webrtc_plugin_register_with_registrar);
  const Call& call = GetParam();
  // The lookup gives a null pointer for an unknown name, so the channel is checked before use.
  toolkit::MethodChannel* channel = host.registry().findChannel(call.channel);
  ASSERT_NE(channel, nullptr);
  ASSERT_TRUE(channel->hasPluginHandler());

  std::optional<MethodResult> answer;
  bool onMainThread = false;
  // The callback writes to locals of this test by reference, so the loop has to run it before the
  // test returns.
  channel->invoke(call.method, call.args).then([&](toolkit::Future<MethodResult> f) {
    onMainThread = toolkit::onMainThread();
    answer = f.get();
  });
  // Nothing has run the loop since the call, so an answer here would mean that the callback ran
  // inside invoke.
  EXPECT_FALSE(answer) << "the answer waits for the loop";
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return answer.has_value(); }, 2000));
  EXPECT_TRUE(onMainThread);
  auto plugin = host.registry().service<orvik_webrtc_plugin::OrvikWebrtcPlugin>();
  ASSERT_TRUE(plugin);
  // The conversion to a string makes this compare text; two char pointers would compare addresses.
  bool known = std::string(call.method) != "noSuchMethod";
  EXPECT_EQ(plugin->carriesOut(call.channel, call.method), known);
  // A method the plug-in carries out answers (success or a failure of its
  // own); any other is not implemented.
  EXPECT_EQ(answer->kind == MethodResult::Kind::notImplemented, !known);
}

// A nested list whose items are all pairs starting with a string becomes a JSON object, while the
// plain number list under imageData becomes an array. The last case uses an existing channel, so
// only its method is unknown.
INSTANTIATE_TEST_SUITE_P(
    Methods, OrvikWebrtcChannels,
    testing::Values(Call{"orvik_webrtc", "disableIME", true}, Call{"orvik_webrtc", "disableIME", false},
                    Call{"orvik/system_cursor", "setCustomCursor",
                         {{"imageData", {137, 80, 78, 71}}, {"hotspotX", 1}, {"hotspotY", 2}, {"width", 32},
                          {"height", 32}}},
                    Call{"orvik/system_cursor", "showCursor", nullptr},
                    Call{"orvik/system_cursor", "hideCursor", nullptr},
                    Call{"orvik/system_cursor", "resetCursor", nullptr},
                    Call{"orvik_webrtc", "noSuchMethod", "garbage"}));

// A coroutine of the client awaits the answer as it will in the session.
TEST(OrvikWebrtcPlugin, AwaitedCallResumesWithTheAnswer) {
  Host host;
  host.add("OrvikWebrtcPlugin", orvik_webrtc_plugin_register_with_registrar);
  std::optional<MethodResult> answer;
  // The lambda captures nothing and takes the channel and the result as parameters. The closure
  // dies at the end of this statement, while the coroutine may still be suspended; references
  // passed as parameters are kept in its frame, and what they refer to outlives the task.
  auto task = [](toolkit::MethodChannel& ch, std::optional<MethodResult>& out) -> toolkit::Task<void> {
    out = co_await ch.invoke("disableIME", true);
  }(host.registry().channel("orvik_webrtc"), answer);
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return task.done(); }, 2000));
  ASSERT_TRUE(answer);
  // A failure reported by the plug-in itself also passes.
  EXPECT_NE(answer->kind, MethodResult::Kind::notImplemented);
}

}  // namespace
