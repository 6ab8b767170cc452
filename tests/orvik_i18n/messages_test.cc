// The 16 parameterised messages: where each catalog puts its arguments, and
// that arguments go in as they stand.

#include <gtest/gtest.h>

#include <map>

#include "catalog_keys.h"

namespace {

using keytest::allCatalogs;
using orvik_i18n::AppLocalizations;

// Every call builds a fresh map. Its shared pointers keep the catalogs alive, so a reference taken
// from the map is good only while the map, or another owner, exists.
std::map<std::string, std::shared_ptr<AppLocalizations>> byLocale() {
  std::map<std::string, std::shared_ptr<AppLocalizations>> map;
  for (auto& c : allCatalogs()) map[c.locale] = c.l10n;
  return map;
}

// Where the argument stands among the fixed pieces.
enum class Place { first, last, between };

// Spells the place out for the failure messages of standsAt.
const char* name(Place p) { return p == Place::first ? "first" : p == Place::last ? "last" : "between"; }

// Finds arg once in text, with fixed text on at least one side.
::testing::AssertionResult standsAt(const std::string& text, const std::string& arg, Place expected) {
  size_t at = text.find(arg);
  if (at == std::string::npos) return ::testing::AssertionFailure() << "\"" << arg << "\" missing in \"" << text << "\"";
  // Searching on from at + 1 instead of behind the match also finds a second occurrence that
  // overlaps the first.
  if (text.find(arg, at + 1) != std::string::npos)
    return ::testing::AssertionFailure() << "\"" << arg << "\" twice in \"" << text << "\"";
  // Offsets are in bytes, which is enough here because just the two ends matter. For "Win11" in
  // "Win11 auto start enabled" at is 0 and 5 < 24, so before is false, after is true and the place
  // is first.
  bool before = at > 0, after = at + arg.size() < text.size();
  // With nothing around it the argument would count as both first and last, so a bare argument is
  // a failure of its own.
  if (!before && !after) return ::testing::AssertionFailure() << "no fixed text in \"" << text << "\"";
  Place actual = !before ? Place::first : !after ? Place::last : Place::between;
  if (actual != expected)
    return ::testing::AssertionFailure() << "argument stands " << name(actual) << ", not " << name(expected) << ", in \""
                                         << text << "\"";
  return ::testing::AssertionSuccess();
}

using TextCall = std::string (*)(const AppLocalizations&, const std::string&);

// inMost holds for every catalog that exceptions does not list by its locale. key is used in
// failure messages.
struct PlacementCase {
  const char* key;
  TextCall call;
  Place inMost;
  std::map<std::string, Place> exceptions;
};

// Turns a message name into a function that calls it on a given catalog. The lambda captures
// nothing, so it converts to the plain function pointer TextCall.
#define M(key) [](const AppLocalizations& l, const std::string& s) { return l.key(s); }

TEST(Messages, TextArgumentStandsWhereEachCatalogPutsIt) {
  // The unusual quotation marks keep the argument from matching a piece of a catalog's own text.
  const std::string arg = "«ARG»";
  // These are the 13 messages that take one text; the three that take numbers have tests of their
  // own below. A new message of this kind needs a row here.
  const PlacementCase cases[] = {
      {"autoStartEnabled", M(autoStartEnabled), Place::first, {{"ar", Place::last}}},
      {"autoStartDisabled", M(autoStartDisabled), Place::first, {{"ar", Place::last}}},
      {"confirmRestoreSnapshot", M(confirmRestoreSnapshot), Place::between, {}},
      {"connectionFailedError", M(connectionFailedError), Place::last, {}},
      {"connectDeviceFailed", M(connectDeviceFailed), Place::last, {}},
      {"connectDeviceError", M(connectDeviceError), Place::last, {}},
      {"disconnectDeviceFailed", M(disconnectDeviceFailed), Place::last, {}},
      {"disconnectDeviceError", M(disconnectDeviceError), Place::last, {}},
      {"loadStatusFailed", M(loadStatusFailed), Place::last, {}},
      {"usbStatusUpdateError", M(usbStatusUpdateError), Place::last, {}},
      {"inputRequired", M(inputRequired), Place::last,
       {{"ja", Place::first}, {"ko", Place::first}, {"de", Place::between}}},
      {"confirmActionQuestion", M(confirmActionQuestion), Place::between,
       {{"ja", Place::first}, {"ko", Place::first}}},
      {"remaining", M(remaining), Place::last,
       {{"ko", Place::first}, {"de", Place::first}, {"fr", Place::first}, {"es", Place::first}, {"pt", Place::first}}},
  };
  for (const auto& catalog : allCatalogs()) {
    for (const auto& c : cases) {
      auto it = c.exceptions.find(catalog.locale);
      // For inputRequired, "de" is listed and gives between, while "en" is not listed and falls
      // back to last.
      Place expected = it == c.exceptions.end() ? c.inMost : it->second;
      EXPECT_TRUE(standsAt(c.call(*catalog.l10n, arg), arg, expected)) << c.key << " in " << catalog.locale;
    }
  }
}

TEST(Messages, SelectedItemsNumberPlace) {
  // Spelt out for each locale without a default: at() throws for a catalog that is not in the map,
  // so a new one has to be entered here.
  const std::map<std::string, Place> place = {
      {"en", Place::between}, {"zh", Place::between}, {"zh_TW", Place::between}, {"th", Place::between},
      {"ja", Place::first},   {"ko", Place::first},   {"de", Place::first},      {"fr", Place::first},
      {"es", Place::first},   {"pt", Place::first},   {"ru", Place::last},       {"ar", Place::last},
      {"vi", Place::last}};
  for (const auto& catalog : allCatalogs())
    EXPECT_TRUE(standsAt(catalog.l10n->selectedItems(73519), "73519", place.at(catalog.locale))) << catalog.locale;
}

TEST(Messages, TransferTasksAndUsbCountKeepOneShapeEverywhere) {
  for (const auto& catalog : allCatalogs()) {
    SCOPED_TRACE(catalog.locale);
    std::string tasks = catalog.l10n->transferTasks(58);
    // Ensures that a title stands before the count, and that the subtraction in the next line
    // cannot wrap around.
    ASSERT_GT(tasks.size(), std::string(" (58)").size());
    EXPECT_EQ(tasks.substr(tasks.size() - 5), " (58)") << tasks;
    // find gives the first occurrence. In a text ending in " (58)" the number starts three bytes
    // before the end, so this also rules out an earlier 58 in the title.
    EXPECT_EQ(tasks.find("58"), tasks.size() - 3) << tasks;

    std::string count = catalog.l10n->usbConnectedCount(12, 34);
    const std::string tail = "12 / 34";
    ASSERT_GT(count.size(), tail.size());
    EXPECT_EQ(count.substr(count.size() - tail.size()), tail) << count;
    // The first digit of the whole text has to be the one that opens the tail, so the label itself
    // holds no digits.
    EXPECT_EQ(count.find_first_of("0123456789"), count.size() - tail.size()) << count;
  }
}

// Plain ASCII quotes are expected in all catalogs, also for languages whose usual quotation marks
// look different.
TEST(Messages, SnapshotNameStandsBetweenSingleQuotes) {
  for (const auto& catalog : allCatalogs()) {
    std::string text = catalog.l10n->confirmRestoreSnapshot("Before update");
    EXPECT_NE(text.find("'Before update'"), std::string::npos) << catalog.locale << ": " << text;
  }
}

TEST(Messages, EnglishAndSimplifiedChineseTexts) {
  // Keeps the catalogs alive for the two references below.
  auto c = byLocale();
  const auto& en = *c.at("en");
  const auto& zh = *c.at("zh");
  struct Case {
    std::string actual, expected;
  };
  // There are no plural forms: 0 and 1 both read "item(s)". remaining() takes a finished piece of
  // text with its unit, and inputRequired() a label that comes from the same catalog.
  const Case cases[] = {
      {en.autoStartEnabled("Win11"), "Win11 auto start enabled"},
      {zh.autoStartEnabled("Win11"), "Win11 自启动已开启"},
      {en.autoStartDisabled("Win11"), "Win11 auto start disabled"},
      {zh.autoStartDisabled("Win11"), "Win11 自启动已关闭"},
      {en.confirmRestoreSnapshot("s1"), "Are you sure you want to restore the VM to snapshot 's1'?"},
      {zh.confirmRestoreSnapshot("s1"), "确定要将虚拟机还原到快照 's1' 吗？"},
      {en.connectionFailedError("connection_error"), "Connection failed: connection_error"},
      {zh.connectionFailedError("connection_error"), "连接失败: connection_error"},
      {en.connectDeviceFailed("Mouse"), "Failed to connect device: Mouse"},
      {zh.connectDeviceFailed("Mouse"), "连接设备失败: Mouse"},
      {en.connectDeviceError("busy"), "Connect device error: busy"},
      {zh.connectDeviceError("busy"), "连接设备错误: busy"},
      {en.disconnectDeviceFailed("Mouse"), "Failed to disconnect device: Mouse"},
      {zh.disconnectDeviceFailed("Mouse"), "断开设备失败: Mouse"},
      {en.disconnectDeviceError("busy"), "Disconnect device error: busy"},
      {zh.disconnectDeviceError("busy"), "断开设备错误: busy"},
      {en.loadStatusFailed("timeout"), "Failed to load status: timeout"},
      {zh.loadStatusFailed("timeout"), "加载状态失败: timeout"},
      {en.usbStatusUpdateError("timeout"), "Status update error: timeout"},
      {zh.usbStatusUpdateError("timeout"), "状态更新错误: timeout"},
      {en.inputRequired(en.password()), "Please input Password"},
      {zh.inputRequired(zh.password()), "请输入密码"},
      {en.remaining("59 seconds"), "Remaining 59 seconds"},
      {zh.remaining("59 秒"), "剩余 59 秒"},
      {en.selectedItems(1), "Selected 1 item(s)"},
      {en.selectedItems(0), "Selected 0 item(s)"},
      {zh.selectedItems(2), "已选择 2 项"},
      {en.transferTasks(0), "Transfer Tasks (0)"},
      {zh.transferTasks(3), "传输任务 (3)"},
      {en.usbConnectedCount(0, 0), "Connected: 0 / 0"},
      {en.usbConnectedCount(2, 4), "Connected: 2 / 4"},
      {zh.usbConnectedCount(2, 4), "已连接: 2 / 4"},
  };
  for (const auto& cs : cases) EXPECT_EQ(cs.actual, cs.expected);
}

TEST(Messages, JapaneseAndKoreanAndGermanWrapTheFieldLabel) {
  auto c = byLocale();
  EXPECT_EQ(c.at("ja")->inputRequired("パスワード"), "パスワードを入力してください");
  // The Korean object particle depends on the last sound of the word before it, which the catalog
  // cannot know, so the text gives both forms.
  EXPECT_EQ(c.at("ko")->inputRequired("비밀번호"), "비밀번호을(를) 입력하세요");
  EXPECT_EQ(c.at("de")->inputRequired("Passwort"), "Bitte Passwort eingeben");
  // Checks the start alone and leaves the wording after the number open.
  EXPECT_EQ(c.at("ja")->selectedItems(3).rfind("3", 0), 0u);
}

// An empty name is neither refused nor replaced by other text.
TEST(Messages, EmptySnapshotNameLeavesTheQuotesTogether) {
  std::string text = byLocale().at("en")->confirmRestoreSnapshot("");
  EXPECT_EQ(text, "Are you sure you want to restore the VM to snapshot ''?");
}

TEST(Messages, ArgumentsGoInAsTheyStand) {
  for (const auto& catalog : allCatalogs()) {
    const auto& l = *catalog.l10n;
    SCOPED_TRACE(catalog.locale);
    // Blanks, braces and quotes in a name are the name's own.
    const std::string odd = "  {name} 'x' \\n ";
    EXPECT_NE(l.autoStartEnabled(odd).find(odd), std::string::npos);
    // The quotes inside the name are not escaped, although the message puts quotes of the same
    // kind around it.
    EXPECT_NE(l.confirmRestoreSnapshot(odd).find("'" + odd + "'"), std::string::npos);
    // With an empty argument the fixed text still has to be there.
    EXPECT_NE(l.connectionFailedError("").size(), 0u);
    EXPECT_NE(l.selectedItems(-12).find("-12"), std::string::npos);
    EXPECT_NE(l.transferTasks(1234567).find("(1234567)"), std::string::npos);
    // 2147483647 is the largest 32-bit int. It has to come out in full, and the minus sign of the
    // other number has to stay.
    EXPECT_NE(l.usbConnectedCount(-1, 2147483647).find("-1 / 2147483647"), std::string::npos);
  }
}

TEST(Messages, RussianDeviceFailuresReadLikeTheDeviceErrors) {
  auto catalogs = byLocale();  // the catalog must outlive its use
  const auto& ru = *catalogs.at("ru");
  // The same argument goes into both messages, so equal results mean equal fixed wording. The last
  // check keeps connecting and disconnecting distinguishable.
  EXPECT_EQ(ru.connectDeviceFailed("usb"), ru.connectDeviceError("usb"));
  EXPECT_EQ(ru.disconnectDeviceFailed("usb"), ru.disconnectDeviceError("usb"));
  EXPECT_NE(ru.connectDeviceFailed("usb"), ru.disconnectDeviceFailed("usb"));
}

}  // namespace

// Where "Confirm" + " " + the action + "?" reads right (Chinese and English)
// the question keeps exactly that form; elsewhere it is a sentence of its own.
TEST(Messages, ConfirmActionQuestionKeepsTheJoinedFormOnlyWhereItReadsRight) {
  for (const auto& catalog : allCatalogs()) {
    const auto& l = *catalog.l10n;
    // The strings are copied into the list, so both actions go through the same two checks.
    for (const std::string& action : {l.reboot(), l.shutdown()}) {
      std::string joined = l.confirm() + " " + action + "?";
      // The comparison is with the full locale, so zh_TW belongs to the other branch and must
      // differ from the joined form.
      if (catalog.locale == "en" || catalog.locale == "zh")
        EXPECT_EQ(l.confirmActionQuestion(action), joined) << catalog.locale;
      else
        EXPECT_NE(l.confirmActionQuestion(action), joined) << catalog.locale;
    }
  }
}
