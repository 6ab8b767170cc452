// The remote cursor with the native cursor channel working and failing, the
// input-method switch, and the statistics snapshot and round trips.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "orvik_webrtc/services/ime_service.h"
#include "orvik_webrtc/services/native_system_cursor_io.h"
#include "orvik_webrtc/services/remote_cursor.h"
#include "orvik_webrtc/services/stream_stats_manager.h"
#include "support/fake_webrtc.h"
#include "support/stream_test_support.h"

using namespace orvik_webrtc;
using namespace streamtest;
using toolkit::MethodResult;

namespace {

// The stream plug-in's end of a channel: records calls, answers as told.
struct FakeChannel {
  // The handler keeps a pointer to this object, so a FakeChannel must stay in place for as long as
  // calls can still arrive on the channel.
  FakeChannel(toolkit::ServiceRegistry& registry, const std::string& name) {
    registry.channel(name).setPluginHandler(
        [this](const std::string& method, const nlohmann::json& args, toolkit::MethodChannel::Reply reply) {
          // Both lists grow together, so calls[i] and arguments[i] describe the same call.
          calls.push_back(method);
          arguments.push_back(args);
          reply(answer);
        });
  }
  std::vector<std::string> calls;
  std::vector<nlohmann::json> arguments;
  // Read anew at each call, whatever the method. A test changes how the channel behaves from the
  // next call on by assigning here.
  MethodResult answer = MethodResult::success();
};

// ---- the remote cursor -----------------------------------------------------

class Cursor : public testing::Test {
 protected:
  // The flag is static and a failing native call clears it. Without the reset, one test with a
  // refusing channel would push the following ones onto the drawing path.
  void SetUp() override { NativeSystemCursor::available = true; }
  void TearDown() override { NativeSystemCursor::available = true; }
  // ASSERT_TRUE returns only from this helper, so after a timeout the failure is recorded but the
  // test body goes on.
  void run(toolkit::Task<void> task) { ASSERT_TRUE(finish(task, 3000)); }
  // The tag is the fifth byte, which lets a test tell which image the cursor holds.
  std::vector<uint8_t> png(uint8_t tag) { return {0x89, 'P', 'N', 'G', tag}; }

  // The order matters: native registers itself in the platform's registry, so platform has to be
  // built first. Destruction runs the other way, and the cursor goes while its channel still
  // exists.
  FakePlatform platform;
  FakeChannel native{platform.registry, "orvik/system_cursor"};
  RemoteCursor cursor;
};

// Follows one cursor through the native path. The last recorded call tells which state the native
// side was put in, while usingSystemCursor and shown tell what the cursor believes about itself.
TEST_F(Cursor, NativeCursorShowsTheImageAndFollowsHideAndSwitchOff) {
  run(cursor.updateCursor(png(1), 7, 3.9, 4.2, 32.7, 24.0));
  EXPECT_EQ(native.calls, (std::vector<std::string>{"setCustomCursor", "showCursor"}));
  // The channel gets whole numbers cut toward zero: hotspot 3.9, 4.2 becomes 3, 4 and width 32.7
  // becomes 32. nlohmann::json sorts its keys, so the dumped text is stable.
  EXPECT_EQ(native.arguments[0].dump(),
            R"({"height":24,"hotspotX":3,"hotspotY":4,"imageData":[137,80,78,71,1],"width":32})");
  EXPECT_TRUE(cursor.usingSystemCursor());
  EXPECT_FALSE(cursor.shown());
  EXPECT_TRUE(cursor.hasReceivedData());
  EXPECT_FALSE(cursor.initializing());

  run(cursor.updateCursor(png(2), 7, 0, 0, 8, 8));  // same serial: nothing, even with another image
  EXPECT_EQ(native.calls.size(), 2u);
  // Still the first image's width, and uncut: only the values sent over the channel lose their
  // fraction.
  EXPECT_EQ(cursor.width(), 32.7);

  run(cursor.hide());
  EXPECT_EQ(native.calls.back(), "hideCursor");
  EXPECT_TRUE(cursor.usingSystemCursor());
  // A new serial ends the hiding without a separate call to show the cursor.
  run(cursor.updateCursor(png(3), 8, 1, 1, 16, 16));
  EXPECT_EQ(native.calls.back(), "showCursor");

  run(cursor.setEnabled(false, true));  // relative-mouse mode hides the native cursor
  EXPECT_EQ(native.calls.back(), "hideCursor");
  EXPECT_FALSE(cursor.usingSystemCursor());
  run(cursor.setEnabled(true));
  EXPECT_EQ(native.calls.back(), "showCursor") << "switching on applies the held image at once";
  run(cursor.setEnabled(false));  // the menu resets it to the default arrow
  EXPECT_EQ(native.calls.back(), "resetCursor");
  // Switched on again so that the last call is showCursor. Otherwise the resetCursor from the step
  // before would satisfy the final check even if dispose sent nothing.
  run(cursor.setEnabled(true));
  cursor.dispose();
  // dispose hands back no task to wait for, so the loop gets 20 ms to deliver its channel call.
  toolkit::runLoopFor(20);
  EXPECT_EQ(native.calls.back(), "resetCursor") << "dispose gives the window its arrow back";
}

// One refused call is enough: it clears the static flag, and the same image is then drawn by the
// application. From there on the test checks the drawn position and that the channel stays quiet.
TEST_F(Cursor, AFailingNativeCursorFallsBackToDrawingForTheRestOfTheProcess) {
  native.answer = MethodResult::notImplemented();
  int notes = 0;
  auto sub = cursor.addListener([&] { ++notes; });
  cursor.updatePosition(100, 100);
  run(cursor.updateCursor(png(1), 1, 4, 6, 40, 30));
  // The refusal of setCustomCursor ends the attempt, so showCursor is not tried after it.
  EXPECT_EQ(native.calls, std::vector<std::string>{"setCustomCursor"});
  EXPECT_FALSE(NativeSystemCursor::available);
  EXPECT_FALSE(cursor.systemCursorAllowed());
  EXPECT_TRUE(cursor.shown());
  EXPECT_TRUE(cursor.visible());
  EXPECT_EQ(cursor.width(), 40);
  EXPECT_EQ(cursor.height(), 30);

  cursor.updatePosition(110, 120);
  // The drawn corner is the pointer minus the hotspot: 110 - 4 = 106 and 120 - 6 = 114.
  EXPECT_EQ(cursor.x(), 106);
  EXPECT_EQ(cursor.y(), 114);
  int before = notes;
  // Both axes move by 0.4, so listeners are not told and the stored position stays as it was.
  cursor.updatePosition(110.4, 119.6);  // under half a pixel
  EXPECT_EQ(notes, before);
  EXPECT_EQ(cursor.x(), 106);
  // Exactly half a pixel counts as a move. The distance is taken from the last accepted point:
  // 110.5 - 110 = 0.5, whereas measured from the ignored 110.4 it would be 0.1 and be dropped too.
  cursor.updatePosition(110.5, 120);
  EXPECT_EQ(notes, before + 1);
  EXPECT_EQ(cursor.x(), 106.5);

  run(cursor.updateCursor(png(2), 2, 0, 0, 8, 8));
  EXPECT_EQ(native.calls.size(), 1u) << "no further native call in this process";
  // The static operations check the flag themselves: with it cleared, their tasks still finish but
  // send nothing.
  for (auto op : {NativeSystemCursor::showCursor, NativeSystemCursor::hideCursor, NativeSystemCursor::resetToDefault}) {
    auto t = op();
    ASSERT_TRUE(finish(t));
  }
  EXPECT_EQ(native.calls.size(), 1u);
  // The new image brings hotspot 0, 0 but does not move the cursor. The position is still the one
  // worked out with the old hotspot, 110.5 - 4 and 120 - 6.
  EXPECT_EQ(cursor.toString(), "RemoteCursor(visible: true, pos: (106.5, 114.0), size: (8.0 x 8.0), hotspot: (0.0, 0.0), serial: 2)");
}

TEST_F(Cursor, SerialsDecideWhatIsNewAndHidingLastsUntilANewOne) {
  native.answer = MethodResult::error("E", "no window");
  // The first image is accepted even with serial 0, so a fresh cursor must not already count 0 as
  // the serial it holds. The error answer puts this test on the drawing path.
  run(cursor.updateCursor(png(1), 0, 0, 0, 8, 8));  // no serial: 0
  EXPECT_TRUE(cursor.shown());
  run(cursor.hide());
  EXPECT_FALSE(cursor.shown());
  run(cursor.updateCursor(png(2), 0, 0, 0, 8, 8));
  EXPECT_FALSE(cursor.shown()) << "the serial held leaves it hidden";
  // Tag 1 shows that the second image was dropped altogether, not stored while hidden.
  EXPECT_EQ((*cursor.pngData())[4], 1);
  run(cursor.updateCursor(png(3), 5, 0, 0, 8, 8));
  EXPECT_TRUE(cursor.shown());
}

TEST_F(Cursor, NoImageWithinTenSecondsSwitchesItOffUntilTheMenuSwitchesItOn) {
  cursor.startTimeoutDetection();
  double start = nowMs();
  // The limit of 12 s leaves room for a slow run, and the lower bound of 9.9 s below allows for
  // timer inaccuracy while still catching a timer that fires early.
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return !cursor.enabled(); }, 12000));
  EXPECT_GE(nowMs() - start, 9900);
  EXPECT_FALSE(cursor.initializing());
  // Running out of time has the same native effect as switching off in the menu: the arrow is
  // restored.
  EXPECT_EQ(native.calls, std::vector<std::string>{"resetCursor"});

  // A late image does not undo the switch-off. It is kept, so that setEnabled(true) can show it
  // without waiting for another one.
  run(cursor.updateCursor(png(1), 3, 0, 0, 8, 8));
  EXPECT_TRUE(cursor.pngData());
  EXPECT_FALSE(cursor.shown());
  EXPECT_FALSE(cursor.usingSystemCursor());
  EXPECT_EQ(native.calls.size(), 1u) << "stored, not shown";
  run(cursor.setEnabled(true));
  EXPECT_TRUE(cursor.usingSystemCursor());
  EXPECT_EQ(native.calls.back(), "showCursor");
}

TEST_F(Cursor, AnImageInTimeStopsTheNoDataTimer) {
  cursor.startTimeoutDetection();
  run(cursor.updateCursor(png(1), 1, 0, 0, 8, 8));
  // Asking for the timer's state spares the test a ten-second wait.
  EXPECT_FALSE(cursor.noDataTimerActive());
  EXPECT_TRUE(cursor.enabled());
}

// ---- the input-method switch -----------------------------------------------

TEST(InputMethod, RemembersWhatItAchievedAndTriesAgainAfterARefusal) {
  FakePlatform platform;
  FakeChannel channel(platform.registry, "orvik_webrtc");
  // The service is a single instance for the whole process. The first step relies on the input
  // method not having been disabled before, and the last step leaves it enabled again.
  auto& ime = IMEService::instance();
  auto call = [](toolkit::Task<bool> t) {
    EXPECT_TRUE(finish(t, 3000));
    bool out = false;
    // t has already finished, so this coroutine sets out before the return below. Both are passed
    // as parameters because captures would live in a temporary closure that is gone after this
    // statement.
    auto read = [](toolkit::Task<bool>& task, bool& o) -> toolkit::Task<void> { o = co_await task; }(t, out);
    return out;
  };
  struct Step {
    bool disable;
    MethodResult answer;
    bool result;
    size_t calls;  // channel calls so far
    bool disabledAfter;
  };
  // Only the boolean true counts as success; false, null, the string "true", an error and a
  // missing method all leave the remembered state alone. Because that state is unchanged, the next
  // step with the same wish calls the channel again.
  std::vector<Step> steps = {
      {false, MethodResult::success(true), true, 0, false},   // enable before any disable: no call
      {true, MethodResult::success(false), false, 1, false},  // refused
      {true, MethodResult::success(nullptr), false, 2, false},
      {true, MethodResult::error("E", "x"), false, 3, false},
      {true, MethodResult::notImplemented(), false, 4, false},
      {true, MethodResult::success(true), true, 5, true},
      {true, MethodResult::success(true), true, 5, true},  // already off: no call
      {false, MethodResult::success("true"), false, 6, true},
      {false, MethodResult::success(true), true, 7, false},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    const auto& s = steps[i];
    // Set before the call, since the channel replies with whatever answer holds at that moment.
    channel.answer = s.answer;
    EXPECT_EQ(call(s.disable ? ime.disableIME() : ime.enableIME()), s.result) << "step " << i;
    EXPECT_EQ(channel.calls.size(), s.calls) << "step " << i;
    EXPECT_EQ(ime.imeDisabled(), s.disabledAfter) << "step " << i;
  }
  // Nine steps make seven calls, because the first and the seventh ask for a state that already
  // holds. Index 6 is therefore the call of the last step, which switches the input method on and
  // sends false.
  ASSERT_EQ(channel.arguments.size(), 7u);
  EXPECT_EQ(channel.arguments[0], true);
  EXPECT_EQ(channel.arguments[6], false);
  EXPECT_EQ(channel.calls[0], "disableIME");
}

// ---- statistics ------------------------------------------------------------

TEST(Stats, SnapshotReadsItsMembersStrictly) {
  auto s = StreamStats::fromJson(Json::parse(
      R"({"video_bitrate":2500,"audio_bitrate":96,"codec":"H264","cpu_usage":12.34,"memory_usage":45,"latency":7,"fps":29.97,"decoder_implementation":"avdec_h264","hardware_accelerated":false})"));
  // Bitrates arrive in kbps: 2500 / 1000 gives 2.5 Mbps, while audio stays in kbps. The other
  // figures are rounded to one decimal, so 29.97 fps reads 30.0.
  EXPECT_EQ(s.videoBitrateFormatted(), "2.5 Mbps");
  EXPECT_EQ(s.audioBitrateFormatted(), "96 kbps");
  EXPECT_EQ(s.cpuUsageFormatted(), "12.3%");
  EXPECT_EQ(s.memoryUsageFormatted(), "45.0%");
  EXPECT_EQ(s.fpsFormatted(), "30.0 fps");
  EXPECT_EQ(s.latencyFormatted(), "7 ms");
  // The flag gives three outcomes: false here means software decoding, true below means hardware,
  // and the empty snapshot reads as still being detected.
  EXPECT_EQ(s.decoderKind(), "软件解码");

  // A null member counts as an absent one, so the result equals a default snapshot.
  auto empty = StreamStats::fromJson(Json::parse(R"({"codec":null})"));
  EXPECT_EQ(empty, StreamStats{});
  EXPECT_EQ(empty.videoBitrateFormatted(), "0.0 Mbps");
  EXPECT_EQ(empty.decoderKind(), "检测中...");
  EXPECT_EQ(StreamStats::fromJson(Json::parse(R"({"hardware_accelerated":true})")).decoderKind(), "硬件解码");

  // A wrong type is refused, never converted: a fraction for a whole number, a number for text,
  // text for a number, or 1 for a boolean. A whole number is still fine where fractions are
  // allowed, as memory_usage 45 above shows.
  for (const char* bad : {R"({"video_bitrate":2.5})", R"({"codec":5})", R"({"cpu_usage":"1"})", R"({"latency":"3"})",
                          R"({"hardware_accelerated":1})"})
    EXPECT_THROW(StreamStats::fromJson(Json::parse(bad)), std::invalid_argument) << bad;
}

struct Manager : testing::Test {
  // The manager sends and displays nothing itself. It passes requests and snapshots to these two
  // callbacks, and the fixture keeps them for inspection.
  StreamStatsManager manager{[this](const Json& r) { requests.push_back(r); },
                             [this](const StreamStats& s) { snapshots.push_back(s); }};
  std::vector<Json> requests;
  std::vector<StreamStats> snapshots;
};

TEST_F(Manager, OneRequestAtATimeAndTheRoundTripGivesTheLatency) {
  LogCapture log;
  manager.requestStats();
  // This call is dropped, not queued: once the answer is in, isRequesting is false, and a further
  // request needs the new call at the end of the test.
  manager.requestStats();
  ASSERT_EQ(requests.size(), 1u) << "the second waits for the first";
  EXPECT_TRUE(log.contains("StreamStats: Request already in progress, skipping"));
  std::string id = requests[0]["request_id"];
  // The members are not in alphabetical order, so comparing the text also fixes the order in which
  // they are written.
  EXPECT_EQ(requests[0].dump(), R"({"type":"get_info","client_timestamp":0,"request_id":")" + id + "\"}");
  EXPECT_EQ(id.rfind("stats_", 0), 0u);
  // The digits after the six characters of "stats_" are the send time, the same value that is
  // stored under the id for working out the round trip.
  EXPECT_EQ(manager.requestTimes().at(id), std::stoll(id.substr(6)));

  toolkit::runLoopFor(85);
  manager.handleStatsResponse(Json{{"type", "info_response"}, {"request_id", id}, {"cpu_usage", 12.34},
                                   {"memory_usage", 50}, {"latency", 999}, {"fps", 1.0}});
  ASSERT_EQ(snapshots.size(), 1u);
  EXPECT_FALSE(manager.isRequesting());
  EXPECT_TRUE(manager.requestTimes().empty());
  // The log line names the round trip; the latency is half of it, halves up.
  long long rtt = -1, latency = -1;
  // The real duration differs from run to run, so it is read back from the log. If the line is
  // missing, rtt stays -1 and the next check fails.
  for (const auto& l : log.logLines())
    if (l.rfind("RTT: ", 0) == 0) std::sscanf(l.c_str(), "RTT: %lld ms, One-way latency: %lld ms", &rtt, &latency);
  ASSERT_GE(rtt, 85);
  // Integer division with one added rounds halves up: 85 ms gives 43, and 86 ms gives 43 as well.
  EXPECT_EQ(latency, (rtt + 1) / 2);
  EXPECT_EQ(snapshots[0].latency, latency) << "the server's latency is replaced";
  EXPECT_EQ(snapshots[0].cpuUsageFormatted(), "12.3%");
  // Members missing from the answer show their defaults, such as 0.0 Mbps and Unknown. The text
  // stops before the latency because that value varies.
  EXPECT_TRUE(log.contains("StreamStats Updated - Video: 0.0 Mbps, FPS: 1.0 fps, Codec: Unknown, Decoder: 检测中..., CPU: 12.3%, Mem: 50.0%, Latency: "));

  manager.requestStats();
  EXPECT_EQ(requests.size(), 2u) << "the answer freed the next request";
}

TEST_F(Manager, UnknownIdsShowWithLatencyZeroAndMalformedAnswersAreDropped) {
  LogCapture log;
  // No request with this id was sent, so there is no send time to measure from. The snapshot is
  // shown all the same.
  manager.handleStatsResponse(Json{{"type", "info_response"}, {"request_id", "stats_1"}, {"cpu_usage", 1}});
  ASSERT_EQ(snapshots.size(), 1u);
  EXPECT_EQ(snapshots[0].latency, 0);
  manager.requestStats();
  // This malformed answer arrives while a request is open and must still end it, or later requests
  // would be skipped until the timeout.
  manager.handleStatsResponse(Json{{"type", "info_response"}, {"request_id", 12}});
  manager.handleStatsResponse(Json{{"type", "info_response"}, {"cpu_usage", "high"}});
  EXPECT_EQ(snapshots.size(), 1u);
  EXPECT_FALSE(manager.isRequesting());
  int drops = 0;
  // rfind with position 0 only matches at the start, and the comparison adds 1 for a match and 0
  // otherwise.
  for (const auto& l : log.logLines()) drops += l.rfind("StreamStats: Failed to parse response: ", 0) == 0;
  EXPECT_EQ(drops, 2);
}

TEST_F(Manager, AnUnansweredRequestEndsAfterFiveSeconds) {
  LogCapture log;
  manager.requestStats();
  double start = nowMs();
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return !manager.isRequesting(); }, 7000));
  EXPECT_GE(nowMs() - start, 4900);
  EXPECT_TRUE(log.contains("StreamStats: Request timeout"));
  // The send time is removed together with the request, so unanswered requests do not pile up in
  // the map.
  EXPECT_TRUE(manager.requestTimes().empty());
  manager.requestStats();
  EXPECT_EQ(requests.size(), 2u);
  // Disposed with the second request still open, so its send time has to be cleared too.
  manager.dispose();
  EXPECT_TRUE(manager.requestTimes().empty());
}

TEST(Stats, BitrateChangeAnswersAreLogged) {
  // Answers to bitrate changes end in the log only, so neither callback is needed here.
  StreamStatsManager manager(nullptr, nullptr);
  struct Case {
    Json data;
    std::string line;
  };
  // Missing members have fixed replacements: the target becomes null, bitrate and latency become
  // ?, and the error becomes Unknown error. A missing success counts as a failure, and a bitrate
  // given as text is a parse error.
  std::vector<Case> cases = {
      {Json::parse(R"({"type":"bitrate_updated","target":"video","bitrate":2500,"success":true,"latency_ms":12})"),
       "StreamStats: VIDEO bitrate updated to 2.5 Mbps (latency: 12ms)"},
      {Json::parse(R"({"type":"bitrate_updated","target":"video","bitrate":3000,"success":true})"),
       "StreamStats: VIDEO bitrate updated to 3.0 Mbps (latency: ?ms)"},
      {Json::parse(R"({"type":"bitrate_updated","success":true})"), "StreamStats: null bitrate updated to ? Mbps (latency: ?ms)"},
      {Json::parse(R"({"type":"bitrate_updated","target":"audio","success":false,"error":"busy"})"),
       "❌ StreamStats: Failed to update AUDIO bitrate: busy"},
      {Json::parse(R"({"type":"bitrate_updated","target":"audio"})"), "❌ StreamStats: Failed to update AUDIO bitrate: Unknown error"},
      {Json::parse(R"({"type":"bitrate_updated","bitrate":"2500","success":true})"),
       "StreamStats: Failed to parse bitrate update response: "},
  };
  for (const auto& c : cases) {
    // A fresh capture for each case, so the count of one line covers this answer alone.
    LogCapture log;
    manager.handleBitrateUpdateResponse(c.data);
    auto lines = log.logLines();
    ASSERT_EQ(lines.size(), 1u) << c.data.dump();
    // Only the beginning is compared, because the parse failure goes on with the error's own text.
    EXPECT_EQ(lines[0].rfind(c.line, 0), 0u) << lines[0];
  }
}

}  // namespace
