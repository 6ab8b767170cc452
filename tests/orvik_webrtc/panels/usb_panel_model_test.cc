// The USB device panel's state over a scripted binding: every status read and
// device call waits until the test answers it, and the status stream is a
// broadcast the test emits on.

#include <gtest/gtest.h>
#include <toolkit/future.h>
#include <toolkit/main_loop.h>

#include <deque>

#include "orvik_webrtc/widgets/usb_panel_model.h"

using namespace orvik_webrtc;
using spice_usbredir::StateError;

namespace {

// Each status read and device call parks its coroutine on a promise kept in one of the two queues.
// A test settles the oldest promise by hand, so it decides when a piece of work ends and can look
// at the model while that work is still open.
struct ScriptedBinding : UsbPanelBinding {
  std::deque<toolkit::Promise<std::optional<SpiceUsbredirStatus>>> loads;
  std::deque<toolkit::Promise<bool>> calls;
  std::vector<std::string> callLog;
  toolkit::Broadcast<SpiceUsbredirStatus> stream;

  toolkit::Task<std::optional<SpiceUsbredirStatus>> getStatus() override {
    toolkit::Promise<std::optional<SpiceUsbredirStatus>> p;
    // The queue gets a copy of the promise while the coroutine waits on the future of its own.
    // Both share one state, so setting the queued copy resumes this read.
    loads.push_back(p);
    co_return co_await p.future();
  }
  toolkit::Broadcast<SpiceUsbredirStatus>& statusStream() override { return stream; }
  toolkit::Task<bool> connectDevice(std::string id) override { return call("connect " + id); }
  toolkit::Task<bool> disconnectDevice(std::string id) override { return call("disconnect " + id); }
  // The text is taken by value so that it lives in the coroutine frame. A reference would point at
  // the temporary built by connectDevice or disconnectDevice, which ends when those return.
  toolkit::Task<bool> call(std::string what) {
    callLog.push_back(what);
    toolkit::Promise<bool> p;
    calls.push_back(p);
    co_return co_await p.future();
  }
  // Answers the oldest open read and lets the loop deliver it.
  void answerLoad(std::optional<SpiceUsbredirStatus> s) {
    // The promise is copied and popped before it is set, because setting it can resume code that
    // queues further work. A read must be open, since front() on an empty deque is undefined.
    auto p = loads.front();
    loads.pop_front();
    p.setValue(std::move(s));
    settle();
  }
  // A false here is a refusal, an ordinary result of the call. It is different from failCall,
  // where the awaiting coroutine gets an exception, and the model treats the two differently.
  void answerCall(bool ok) {
    auto p = calls.front();
    calls.pop_front();
    p.setValue(ok);
    settle();
  }
  void failCall(std::exception_ptr e) {
    auto p = calls.front();
    calls.pop_front();
    p.setError(e);
    settle();
  }
  // The condition never holds, so the loop runs for the full 20 ms and resumed coroutines can
  // reach their next wait.
  static void settle() { toolkit::runLoopUntil([] { return false; }, 20); }
};

UsbDeviceInfo device(std::string id, bool connected, std::string description = "Flash Disk") {
  return UsbDeviceInfo{std::move(id), 0x0781, 0x5567, std::move(description), connected};
}

// Total and connected counts come from the list: one connected and one free device give 2 and 1.
// The channel numbers are passed separately, so a test can say that no channel is available
// although no listed device is connected.
SpiceUsbredirStatus status(int maxChannels, int available, std::vector<UsbDeviceInfo> devices) {
  SpiceUsbredirStatus s;
  s.spiceConnected = true;
  s.usbMaxChannels = maxChannels;
  s.usbAvailableChannels = available;
  s.usbTotalDevices = static_cast<int>(devices.size());
  for (auto& d : devices) s.usbConnectedDevices += d.isConnected ? 1 : 0;
  // The list is moved last because the size and the count above are read from it.
  s.devices = std::move(devices);
  return s;
}

// Starting the model opens one read, so each test of this fixture begins in the loading state with
// one entry in loads. TearDown empties loads a second time because answering a device call can
// start a reload.
struct UsbPanelModelTest : testing::Test {
  std::shared_ptr<ScriptedBinding> binding = std::make_shared<ScriptedBinding>();
  std::unique_ptr<UsbPanelModel> model = std::make_unique<UsbPanelModel>(binding);
  int changes = 0;
  void SetUp() override {
    model->onChanged = [this] { ++changes; };
    model->start();
  }
  // Reads and calls left open end, so their coroutines do not outlive the test.
  void TearDown() override {
    while (!binding->loads.empty()) binding->answerLoad(std::nullopt);
    while (!binding->calls.empty()) binding->answerCall(false);
    while (!binding->loads.empty()) binding->answerLoad(std::nullopt);
  }
};

// A missing connection arrives as an empty optional, not as an exception. The model turns it into
// an error kind of its own with no detail text.
TEST_F(UsbPanelModelTest, WithoutAConnectionTheLoadGivesNoStatusAndSaysSo) {
  EXPECT_TRUE(model->isLoading());
  ASSERT_EQ(binding->loads.size(), 1u);
  binding->answerLoad(std::nullopt);
  EXPECT_FALSE(model->isLoading());
  EXPECT_FALSE(model->spiceConnected());
  EXPECT_EQ(model->connectedCount(), 0);
  EXPECT_EQ(model->maxChannels(), 0);
  EXPECT_FALSE(model->channelsFull()) << "no channels at all is not 'full'";
  EXPECT_TRUE(model->devices().empty());
  EXPECT_EQ(model->errorMessage(), (UsbPanelError{UsbPanelErrorKind::unableToGetUsbStatus, ""}));
  model->clearError();
  EXPECT_FALSE(model->errorMessage());
  EXPECT_FALSE(model->isLoading()) << "closing the error box changes nothing else";
}

TEST_F(UsbPanelModelTest, ButtonsFollowTheChannelsAndTheDeviceState) {
  struct Case {
    int max, available;
    bool redirected;
    bool canConnect, canDisconnect, full;
  };
  // Connect needs a free channel and a device that is not redirected; Disconnect needs just a
  // redirected device. With 2 channels and 0 available, a redirected device can therefore still be
  // released. With 0 of 0, Connect is off although the channels do not count as full.
  for (const Case& c : std::vector<Case>{
           {2, 0, false, false, false, true},
           {2, 0, true, false, true, true},
           {2, 1, false, true, false, false},
           {2, 1, true, false, true, false},
           {0, 0, false, false, false, false},
       }) {
    // The status goes in through the stream, which delivers inside emit, so the checks need no
    // settling. The first read stays open throughout and is ended by TearDown.
    binding->stream.emit(status(c.max, c.available, {device("d", c.redirected)}));
    SCOPED_TRACE(testing::Message() << c.max << "/" << c.available << " redirected " << c.redirected);
    EXPECT_EQ(model->canConnect(model->devices()[0]), c.canConnect);
    EXPECT_EQ(model->canDisconnect(model->devices()[0]), c.canDisconnect);
    EXPECT_EQ(model->channelsFull(), c.full);
  }
}

// 255 needs two leading zeros and 10 needs three, while 0 and 0xffff are the ends of the 16-bit
// range.
TEST(UsbPanelFormat, VendorAndProductIdsAreFourUpperCaseHexDigits) {
  EXPECT_EQ(formatVidPid(255, 10), "00FF:000A");
  EXPECT_EQ(formatVidPid(0x1d6b, 0x0002), "1D6B:0002");
  EXPECT_EQ(formatVidPid(0, 0xffff), "0000:FFFF");
}

TEST_F(UsbPanelModelTest, TheStatusStreamRefreshesAndEndsTheLoadingIndicator) {
  binding->stream.emit(status(2, 1, {device("a", true), device("b", false)}));
  EXPECT_FALSE(model->isLoading());
  EXPECT_TRUE(model->spiceConnected());
  EXPECT_EQ(model->connectedCount(), 1);
  ASSERT_EQ(model->devices().size(), 2u);
  binding->stream.emitError(std::make_exception_ptr(std::runtime_error("Exception: gone")));
  EXPECT_EQ(model->errorMessage(), (UsbPanelError{UsbPanelErrorKind::usbStatusUpdateError, "Exception: gone"}));
  // The first load answering late still replaces the status.
  binding->answerLoad(status(2, 2, {}));
  EXPECT_TRUE(model->devices().empty());
}

// The row stays busy across two waits, the call and the reload after it. If it were released after
// the call, it would show buttons for the old state until the new list came.
TEST_F(UsbPanelModelTest, ConnectShowsTheRowBusyThenReloadsThenTheNewState) {
  binding->answerLoad(status(2, 1, {device("a", false)}));
  model->connectDevice(model->devices()[0]);
  EXPECT_TRUE(model->operationInProgress("a"));
  EXPECT_EQ(binding->callLog, std::vector<std::string>{"connect a"});
  binding->answerCall(true);
  EXPECT_TRUE(model->isLoading()) << "the reload after the call";
  EXPECT_TRUE(model->operationInProgress("a"));
  binding->answerLoad(status(2, 0, {device("a", true)}));
  EXPECT_FALSE(model->isLoading());
  EXPECT_FALSE(model->operationInProgress("a"));
  EXPECT_TRUE(model->devices()[0].isConnected);
  EXPECT_FALSE(model->errorMessage());
}

// A refusal also leads to a reload, and the reload must not wipe the error just set. The error
// carries the device's description, not its id. A load asked for by the user clears it at once,
// before any answer.
TEST_F(UsbPanelModelTest, ARefusedCallKeepsItsErrorThroughTheReload) {
  binding->answerLoad(status(2, 1, {device("a", true, "Keyboard K120")}));
  model->disconnectDevice(model->devices()[0]);
  binding->answerCall(false);
  ASSERT_EQ(binding->loads.size(), 1u);
  binding->answerLoad(status(2, 1, {device("a", true, "Keyboard K120")}));
  EXPECT_EQ(model->errorMessage(),
            (UsbPanelError{UsbPanelErrorKind::disconnectDeviceFailed, "Keyboard K120"}));
  EXPECT_FALSE(model->operationInProgress("a"));
  // A refresh by the user clears it.
  model->loadStatus();
  EXPECT_FALSE(model->errorMessage());
}

TEST_F(UsbPanelModelTest, ACallThatFailsShowsItsTextAndSkipsTheReload) {
  binding->answerLoad(std::nullopt);
  // The empty first answer has left an error behind, which lets the next check show that starting
  // a call clears it. The device is passed in directly, since the model has no list here.
  model->connectDevice(device("a", false));
  EXPECT_FALSE(model->errorMessage()) << "a device call clears the old error";
  // The thrown text becomes the detail, with "Bad state: " put before a StateError's own words. A
  // refusal gives the device's description instead.
  binding->failCall(std::make_exception_ptr(StateError("Not initialized. Call spiceUsbredirInit() first.")));
  EXPECT_EQ(model->errorMessage(),
            (UsbPanelError{UsbPanelErrorKind::connectDeviceError,
                           "Bad state: Not initialized. Call spiceUsbredirInit() first."}));
  EXPECT_TRUE(binding->loads.empty());
  EXPECT_FALSE(model->operationInProgress("a"));
}

TEST_F(UsbPanelModelTest, ALoadThatFailsShowsItsText) {
  // The promise is taken from the queue by hand because answerLoad can deliver a value but not an
  // exception.
  auto p = binding->loads.front();
  binding->loads.pop_front();
  p.setError(std::make_exception_ptr(std::runtime_error("Exception: read failed")));
  ScriptedBinding::settle();
  EXPECT_FALSE(model->isLoading());
  EXPECT_EQ(model->errorMessage(), (UsbPanelError{UsbPanelErrorKind::loadStatusFailed, "Exception: read failed"}));
}

TEST_F(UsbPanelModelTest, AClosedPanelLetsItsWorkFinishAndListensNoMore) {
  binding->answerLoad(status(2, 1, {device("a", false)}));
  model->connectDevice(model->devices()[0]);
  // The model goes while its connect call is still waiting. The coroutine outlives it and must not
  // touch it when it resumes.
  model.reset();
  EXPECT_FALSE(binding->stream.hasListeners());
  const int before = changes;
  // With a living model, true would start a reload. That loads stays empty shows that the resumed
  // work notices the panel has gone.
  binding->answerCall(true);
  EXPECT_TRUE(binding->loads.empty()) << "no reload once the panel is gone";
  EXPECT_EQ(changes, before);
  binding->stream.emit(status(2, 0, {}));
  EXPECT_EQ(changes, before);
}

}  // namespace
