// The file transfer panel's texts on tables, and its selections and
// transfers over the real file manager service on a temporary home.

#include <gtest/gtest.h>
#include <orvik_i18n/l10n/app_localizations.h>
#include <toolkit/main_loop.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "orvik_webrtc/widgets/file_panel_model.h"

using namespace orvik_webrtc;
namespace fs = std::filesystem;

namespace {

std::shared_ptr<orvik_i18n::AppLocalizations> english() {
  return orvik_i18n::lookupAppLocalizations(orvik_i18n::Locale{"en", "", ""});
}

TEST(FilePanelTexts, SizesDurationsPercentagesAndSpeeds) {
  // Units step by 1024 and the unit is chosen before rounding: 1048575 is still below a megabyte,
  // so it shows as 1024.0 KB. GB is the largest unit, hence 5120.0 GB for 5 << 40.
  const std::vector<std::pair<int64_t, std::string>> sizes = {
      {0, "0 B"},           {1023, "1023 B"},        {1024, "1.0 KB"},        {1536, "1.5 KB"},
      {1048575, "1024.0 KB"}, {1048576, "1.0 MB"}, {1073741824, "1.0 GB"}, {5LL << 40, "5120.0 GB"},
  };
  for (const auto& [n, want] : sizes) EXPECT_EQ(formatFileSize(n), want) << n;
  auto l = english();
  // Only the largest whole unit is shown and the rest is cut: 7199 seconds are one second short of
  // two hours and still give "1 hours".
  const std::vector<std::pair<int64_t, std::string>> durations = {
      {59, "59 seconds"}, {60, "1 minutes"}, {3599, "59 minutes"}, {3600, "1 hours"}, {7199, "1 hours"}};
  for (const auto& [s, want] : durations) EXPECT_EQ(formatDuration(s, *l), want) << s;
  EXPECT_EQ(formatPercent(0), "0.0%");
  EXPECT_EQ(formatPercent(100), "100.0%");
  EXPECT_EQ(formatPercent(33.333), "33.3%");
  // One decimal does round, unlike whole bytes: just under 2 MB reads as 2.0, while 1023.9 below
  // stays at 1023.
  EXPECT_EQ(formatSpeed(2097151.9), "2.0 MB/s");
  EXPECT_EQ(formatSpeed(1023.9), "1023 B/s") << "cut, not rounded";
  EXPECT_EQ(transferBar(FileTransferStatus::completed), TransferBar::green);
  EXPECT_EQ(transferBar(FileTransferStatus::cancelled), TransferBar::red);
  EXPECT_EQ(transferBar(FileTransferStatus::pending), TransferBar::blue);
}

TEST(FilePanelTexts, FileKindsByLowerCaseExtension) {
  // The flag for a folder outranks the extension (pics.png), and a leading dot alone does not make
  // one (.bashrc).
  const std::vector<std::tuple<std::string, bool, FileKind>> cases = {
      {"photo.JPG", false, FileKind::image}, {"film.mkv", false, FileKind::video},
      {"a.tar.gz", false, FileKind::archive}, {"notes.md", false, FileKind::document},
      {".bashrc", false, FileKind::other},    {"main.cpp", false, FileKind::code},
      {"data.csv", false, FileKind::table},   {"song.m4a", false, FileKind::audio},
      {"pics.png", true, FileKind::folder},   {"README", false, FileKind::other},
  };
  for (const auto& [name, dir, kind] : cases) EXPECT_EQ(fileKind(name, dir), kind) << name;
}

TEST(FilePanelTexts, DrivesByHomeRootAndMountPoint) {
  auto l = english();
  const std::optional<std::string> home = "/home/u";
  EXPECT_EQ(driveName("/home/u", home, *l), "Home");
  EXPECT_EQ(driveName("/", home, *l), "Root");
  EXPECT_EQ(driveName("/media/usb0", home, *l), "usb0");
  EXPECT_EQ(driveKind("/media/usb0", home), DriveKind::usb);
  EXPECT_EQ(driveKind("/data", home), DriveKind::storage);
  // Without a home to compare with, the same path falls through to plain storage.
  EXPECT_EQ(driveKind("/home/u", std::nullopt), DriveKind::storage) << "HOME unset";
  EXPECT_TRUE(isCurrentDrive("/home/u", "/home/u/docs"));
  // The root contains every absolute path, so it is current along with the home drive.
  EXPECT_TRUE(isCurrentDrive("/", "/home/u/docs")) << "several rows can be current";
  EXPECT_FALSE(isCurrentDrive("/", "")) << "before the first listing none is";
}

TEST(FilePanelTexts, DestinationsStayWhereTheyBelong) {
  // With no remote directory the name stays bare: a slash before it would turn it into a path from
  // the root.
  EXPECT_EQ(uploadDestination("", "a.txt"), "a.txt");
  EXPECT_EQ(uploadDestination("C:/Users/x", "a.txt"), "C:/Users/x/a.txt");
  EXPECT_EQ(downloadDestination("/home/u", "a.txt"), "/home/u/a.txt");
  EXPECT_EQ(downloadDestination("/", "a.txt"), "/a.txt");
  // The name comes from the other side, so anything but a single plain component gives no
  // destination at all. Joined as it is, "../x" would land in /home, outside the chosen folder.
  for (const std::string bad : {"", ".", "..", "../x", "sub/x", "/etc/passwd"})
    EXPECT_EQ(downloadDestination("/home/u", bad), std::nullopt) << bad;
}

TEST(NameSelectionTest, KeepsTheOrderOfPicking) {
  NameSelection s;
  s.toggle("b");
  s.toggle("a");
  s.toggle("c");
  // The second toggle takes "a" out again and leaves the others in their order.
  s.toggle("a");
  EXPECT_EQ(s.names(), (std::vector<std::string>{"b", "c"}));
  // Unlike toggle, add leaves a name that is already picked where it is, so the size stays at two.
  s.add("b");
  EXPECT_EQ(s.size(), 2u);
}

class FilePanelModelTest : public testing::Test {
 protected:
  void SetUp() override {
    // Home one folder down in a folder of the test's own, so that what lands
    // beside it (a name escaping upwards) is the test's to see, not /tmp's.
    top = fs::temp_directory_path() / ("file-panel-" + std::to_string(getpid()) + "-" +
                                       testing::UnitTest::GetInstance()->current_test_info()->name());
    home = top / "home";
    fs::create_directories(home / "sub");
    std::ofstream(home / "a.txt") << "hello";
    // Set before the service is made, so that it opens in the temporary home and not in that of
    // whoever runs the tests.
    setenv("HOME", home.c_str(), 1);
    service = std::make_shared<FileManagerService>();
    // The service reaches its first directory only as the main loop runs; the tests rely on it
    // being there.
    ASSERT_TRUE(toolkit::runLoopUntil([&] { return service->localCurrentPath() == home.string(); }, 5000));
    model = std::make_unique<FilePanelModel>(service, english());
    model->onToast = [this](const PanelToast& t) { toasts.push_back(t); };
  }
  // The model goes before the service it works on, and the folder last.
  // AClosedPanelShowsNoMoreMessages has already done the first two steps itself, so both must bear
  // being repeated.
  void TearDown() override {
    model.reset();
    service->dispose();
    fs::remove_all(top);
  }
  // Runs the main loop until the task has ended and drops its result; the tests look at the toasts
  // and the files instead. A timeout is recorded as a failure but only leaves this helper, so the
  // calling test goes on.
  template <class T>
  void await(toolkit::Task<T> task) {
    auto f = toolkit::toFuture(std::move(task));
    bool done = false;
    f.then([&](auto) { done = true; });
    ASSERT_TRUE(toolkit::runLoopUntil([&] { return done; }, 5000));
  }
  fs::path top, home;
  std::shared_ptr<FileManagerService> service;
  std::unique_ptr<FilePanelModel> model;
  std::vector<PanelToast> toasts;
};

TEST_F(FilePanelModelTest, ABatchOverANameNotInTheNewDirectoryFailsThatNameAndEmptiesTheSelection) {
  // True stands for the local side, here and in selection and batchTask.
  model->toggle(true, "a.txt");
  await(service->navigateLocalInto("sub"));
  EXPECT_EQ(model->selection(true).size(), 1u) << "a name stays selected across directories";
  // The batch looks for the name in the directory that is open now, so it wants sub/a.txt, which
  // does not exist, although a.txt is still in home.
  await(model->batchTask(true));
  ASSERT_EQ(toasts.size(), 1u);
  EXPECT_EQ(toasts[0].text, "Upload Failed: Exception: File does not exist");
  EXPECT_TRUE(model->selection(true).empty());
  EXPECT_TRUE(service->activeTransfers().empty());
}

TEST_F(FilePanelModelTest, ARemoteNameThatIsNotOneComponentIsNotDownloaded) {
  // Both would have a folder to land in, the test's top folder and the existing sub, so a missing
  // file afterwards is not due to a missing directory.
  for (const std::string bad : {"../x", "sub/x"}) {
    toasts.clear();
    await(model->downloadOneTask(bad));
    ASSERT_EQ(toasts.size(), 1u) << bad;
    // Searching backwards from position 0 can match only at the start, so this checks the prefix
    // and leaves the reason open.
    EXPECT_EQ(toasts[0].text.rfind("Download Failed: ", 0), 0u) << toasts[0].text;
    EXPECT_EQ(toasts[0].durationMs, 5000);
  }
  EXPECT_TRUE(service->activeTransfers().empty()) << "the service was not asked";
  EXPECT_FALSE(fs::exists(home.parent_path() / "x"));
  EXPECT_FALSE(fs::exists(home / "sub" / "x"));
}

TEST_F(FilePanelModelTest, AClosedPanelShowsNoMoreMessages) {
  // A download that waits on a server that never answers, then fails once
  // the service goes.
  toolkit::Broadcast<Json> bus;
  int sent = 0;
  // Reports each message as sent but puts no answer on the bus, which keeps the download waiting.
  service->setWebSocketSender([&](const Json&) { return ++sent, true; }, bus);
  auto download = model->downloadOneTask("x.txt");
  // The request must be out before the panel closes, or there would be no running download to
  // fail.
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return sent > 0; }, 3000));
  // The order is the test: the model goes first, then the service fails the download, and only
  // then does the task run to its end, with no model left to show a message.
  model.reset();
  service->dispose();
  await(std::move(download));
  EXPECT_TRUE(toasts.empty());
  EXPECT_FALSE(fs::exists(home / "x.txt"));
}

TEST_F(FilePanelModelTest, PickedFilesUploadSideBySide) {
  toolkit::Broadcast<Json> bus;
  std::vector<Json> sent;
  service->setWebSocketSender([&](const Json& m) { return sent.push_back(m), true; }, bus);
  for (const char* n : {"p1.bin", "p2.bin", "p3.bin"}) std::ofstream(home / n) << "data";
  model->uploadPicked({(home / "p1.bin").string(), (home / "p2.bin").string(), (home / "p3.bin").string()});
  // The sender answers nothing, so no upload can finish: three at once means that none waited for
  // another.
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return service->activeTransfers().size() == 3; }, 3000))
      << "all three start without waiting for each other";
  std::vector<std::string> names;
  for (const auto& t : service->activeTransfers()) names.push_back(t.fileName);
  // The transfers are listed in the order in which the files were picked.
  EXPECT_EQ(names, (std::vector<std::string>{"p1.bin", "p2.bin", "p3.bin"}));
  EXPECT_TRUE(toasts.empty());
  // An entry without a path is the picker failing.
  model->uploadPicked({""});
  // Checked without running the main loop: the message for an empty path is there as soon as
  // uploadPicked returns.
  ASSERT_EQ(toasts.size(), 1u);
  EXPECT_EQ(toasts[0].text.rfind("Upload Failed: Exception: ", 0), 0u) << toasts[0].text;
}

}  // namespace
