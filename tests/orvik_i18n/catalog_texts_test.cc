// The texts of all 13 catalogs: complete tables, well-formed texts, and the
// texts that other parts of the client rely on.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <map>
#include <regex>
#include <set>

#include "catalog_keys.h"

namespace {

using keytest::allCatalogs;
using keytest::messages;
using keytest::plainKeys;
using orvik_i18n::AppLocalizations;

// Collects the names of plain texts and messages in one set. A name that occurs twice is kept
// once, so the size reveals duplicates.
std::set<std::string> expectedKeys() {
  std::set<std::string> keys;
  for (const auto& [name, text] : plainKeys()) keys.insert(name);
  for (const auto& message : messages()) keys.insert(message.name);
  return keys;
}

// Indexes the catalogs by locale for tests that want particular ones. The map holds shared
// pointers, so a catalog outlives the temporary vector it came from. Callers use at(), which
// throws on a locale that is not there.
std::map<std::string, std::shared_ptr<AppLocalizations>> byLocale() {
  std::map<std::string, std::shared_ptr<AppLocalizations>> map;
  for (auto& c : allCatalogs()) map[c.locale] = c.l10n;
  return map;
}

TEST(CatalogTables, EveryTableHoldsExactlyTheKeysOfTheCatalog) {
  auto expected = expectedKeys();
  // 258 plain texts plus 26 messages. Adding or removing a key means changing this number, and a
  // name listed twice also makes it fail.
  ASSERT_EQ(expected.size(), 284u);
  for (const char* locale : {"en", "zh", "zh_TW", "ja", "ko", "de", "fr", "es", "ru", "pt", "ar", "th", "vi"}) {
    SCOPED_TRACE(locale);
    // ORVIK_SOURCE_DIR must be defined as a string by the build. The test reads the JSON tables
    // from the source tree directly, not through the catalogs.
    std::ifstream in(std::string(ORVIK_SOURCE_DIR) + "/orvik_i18n/l10n/data/" + locale + ".json");
    // An unopened table ends the whole test, so the locales after it are not looked at in that
    // run.
    ASSERT_TRUE(in) << "no table for " << locale;
    auto table = nlohmann::json::parse(in);
    EXPECT_EQ(table.value("@@locale", ""), locale);
    std::set<std::string> present;
    // Entries that start with "@", such as "@@locale", describe the table and are no texts, so
    // they are left out of the comparison.
    for (const auto& [key, value] : table.items())
      if (key.rfind("@", 0) != 0) present.insert(key);
    // The sets are compared in both directions, key by key, so that the failure names each missing
    // or surplus key instead of only saying that the sets differ.
    for (const auto& key : expected) EXPECT_TRUE(present.count(key)) << "missing: " << key;
    for (const auto& key : present) EXPECT_TRUE(expected.count(key)) << "not a key of the catalog: " << key;
  }
}

// A placeholder left in a text would be shown to the user as it stands.
bool hasPlaceholderMark(const std::string& s) {
  // Matches any brace, printf forms such as %s, %d, %@ and %1$s, and a dollar sign followed by a
  // digit. A bare percent sign is allowed: "100%" does not match, because no conversion letter
  // follows. The expression is static because building a regex is costly and the function runs for
  // each text of each catalog.
  static const std::regex mark(R"([{}]|%[0-9]*\$?[sdif@]|\$\{|\$[0-9]|\{\{)");
  return std::regex_search(s, mark);
}

TEST(CatalogTexts, EveryTextIsOneNonEmptyLineWithoutPlaceholders) {
  for (const auto& catalog : allCatalogs()) {
    SCOPED_TRACE(catalog.locale);
    for (const auto& [key, text] : plainKeys()) {
      // The outer parentheses are needed, since the call operator binds tighter than .* does.
      const std::string& value = ((*catalog.l10n).*text)();
      // The Japanese noAccount is a single blank on purpose, which the next test pins down. Only
      // the check for blankness is lifted for it; the checks below still apply.
      bool theOneBlank = catalog.locale == "ja" && key == "noAccount";
      if (!theOneBlank) {
        EXPECT_NE(value.find_first_not_of(' '), std::string::npos) << key << " is empty or blank";
      }
      // Real line breaks and tabs are refused. The separators in serverAddressFormatError pass,
      // because they are a backslash and the letter n, not a line feed.
      EXPECT_EQ(value.find_first_of("\r\n\t"), std::string::npos) << key << ": \"" << value << "\"";
      EXPECT_FALSE(hasPlaceholderMark(value)) << key << ": \"" << value << "\"";
    }
    for (const auto& message : messages()) {
      // The arguments hold no brace, percent or dollar sign and no line break, so whatever is
      // found comes from the message's own text.
      std::string value = message.call(*catalog.l10n, "x", 1, 2);
      EXPECT_EQ(value.find_first_of("\r\n\t"), std::string::npos) << message.name << ": \"" << value << "\"";
      EXPECT_FALSE(hasPlaceholderMark(value)) << message.name << ": \"" << value << "\"";
    }
  }
}

TEST(CatalogTexts, JapaneseNoAccountIsASingleBlank) {
  EXPECT_EQ(byLocale().at("ja")->noAccount(), " ");
}

TEST(CatalogTexts, PlainTextsAreTheSameObjectOnEveryCall) {
  auto en = byLocale().at("en");
  auto other = orvik_i18n::lookupAppLocalizations({"en", "", ""});
  // Compares addresses, not contents: the operation must return a reference to a stored string and
  // not build one per call.
  EXPECT_EQ(&en->login(), &en->login());
  // Two separate lookups of one locale must also share the stored text. A lookup that loaded its
  // own copy of the table would fail here although the words are equal.
  EXPECT_EQ(&en->login(), &other->login());
}

TEST(CatalogTexts, TextsOtherPartsRelyOn) {
  struct Case {
    const char* locale;
    // A plain function pointer is enough, because the lambdas made by T capture nothing and
    // therefore convert to one.
    std::string (*get)(const AppLocalizations&);
    const char* expected;
  };
#define T(key) [](const AppLocalizations& l) -> std::string { return l.key(); }
  // appTitle and more are pinned for all 13 catalogs, the others for selected ones. Some rows
  // guard keys that are easily confused: pleaseInputUsername and pleaseInputUserName differ only
  // in case but have different English texts, and so do registerFailed and registrationFailed.
  // Blanks at the edges count, as at the end of the English iHaveReadAndAgree.
  const Case cases[] = {
      {"zh", T(appTitle), "ORVIK云桌面"},
      {"zh_TW", T(appTitle), "ORVIK雲桌面"},
      {"en", T(appTitle), "ORVIK Cloud Desktop"},
      {"ja", T(appTitle), "ORVIKクラウドデスクトップ"},
      {"ko", T(appTitle), "ORVIK 클라우드 데스크탑"},
      {"de", T(appTitle), "ORVIK Cloud-Desktop"},
      {"fr", T(appTitle), "ORVIK Bureau Cloud"},
      {"es", T(appTitle), "ORVIK Escritorio en la Nube"},
      {"ru", T(appTitle), "ORVIK Облачный Рабочий Стол"},
      {"pt", T(appTitle), "ORVIK Desktop na Nuvem"},
      {"ar", T(appTitle), "ORVIK سطح المكتب السحابي"},
      {"th", T(appTitle), "ORVIK คลาวด์เดสก์ท็อป"},
      {"vi", T(appTitle), "ORVIK Desktop Đám mây"},
      {"zh", T(more), "更多"},
      {"zh_TW", T(more), "更多"},
      {"en", T(more), "More"},
      {"ja", T(more), "その他"},
      {"ko", T(more), "더보기"},
      {"de", T(more), "Mehr"},
      {"fr", T(more), "Plus"},
      {"es", T(more), "Más"},
      {"ru", T(more), "Ещё"},
      {"pt", T(more), "Mais"},
      {"ar", T(more), "المزيد"},
      {"th", T(more), "เพิ่มเติม"},
      {"vi", T(more), "Thêm"},
      {"en", T(collapse), "Collapse"},
      {"zh", T(collapse), "收起"},
      {"en", T(ok), "OK"},
      {"zh", T(ok), "确定"},
      {"en", T(cancel), "Cancel"},
      {"zh", T(cancel), "取消"},
      {"en", T(confirm), "Confirm"},
      {"zh", T(confirm), "确认"},
      {"en", T(refresh), "Refresh"},
      {"zh", T(refresh), "刷新"},
      {"zh_TW", T(refresh), "重新整理"},
      {"en", T(snapshot), "Snapshot"},
      {"zh", T(snapshot), "快照"},
      {"en", T(encoder), "Encoder"},
      {"zh", T(encoder), "编码器"},
      {"en", T(connectionType), "Connect"},
      {"zh", T(connectionType), "连接类型"},
      {"en", T(connectType), "Connection Type"},
      {"zh", T(connectType), "连接类型"},
      {"en", T(privacyPolicy), "Privacy"},
      {"zh", T(privacyPolicy), "隐私政策"},
      {"en", T(iHaveReadAndAgree), "I have read and agree to the "},
      {"zh", T(iHaveReadAndAgree), "我已阅读并同意"},
      {"en", T(privacyPolicyDoc), "Privacy Policy"},
      {"zh", T(privacyPolicyDoc), "《隐私政策》"},
      {"en", T(noAccount), "No Account?"},
      {"zh", T(noAccount), "没有账户?"},
      {"en", T(webrtcConnectionProblem), "WebRTC Connection Problem"},
      {"zh", T(webrtcConnectionProblem), " 连接问题"},
      {"ja", T(webrtcConnectionProblem), "WebRTC接続の問題"},
      {"en", T(seconds), "seconds"},
      {"en", T(minutes), "minutes"},
      {"en", T(hours), "hours"},
      {"zh", T(seconds), "秒"},
      {"zh", T(minutes), "分钟"},
      {"zh", T(hours), "小时"},
      {"en", T(pleaseInputUsername), "Please input username"},
      {"en", T(pleaseInputUserName), "Please enter username"},
      {"en", T(registerFailed), "Registration failed"},
      {"en", T(registrationFailed), "Registration failed, please try again later"},
      {"en", T(directConnect), "Direct"},
      {"en", T(directConnectVM), "Direct Connect"},
      {"en", T(directConnectToVM), "Connect directly to virtual machine"},
      {"en", T(hostname), "Hostname"},
      {"en", T(vm), "VM"},
      {"en", T(reconnectToVM), "Reconnect"},
      {"en", T(authenticationFailed), "Authentication Failed"},
      {"en", T(authFailureUsernamePasswordIncorrect), "Incorrect username or password"},
      {"en", T(accountDisabled), "Account disabled"},
      {"en", T(accountLocked), "Account locked"},
      {"en", T(accountExpired), "Account expired"},
      {"en", T(accessDenied), "Access denied"},
      {"en", T(password), "Password"},
      {"zh", T(password), "密码"},
      {"en", T(openSourceLicenses), "Licenses"},
      {"zh", T(openSourceLicenses), "开源许可"},
      {"en", T(usbRedirect), "USB Redirect"},
      {"zh", T(usbRedirect), "USB 重定向"},
      {"en", T(decoderInfo), "Decoder"},
      {"zh", T(decoderInfo), "解码方式"},
      {"en", T(stop), "Force Shutdown"},
      {"en", T(testServer), "Test"},
      {"en", T(saveConfig), "Save"},
      {"en", T(advancedSettings), "Advanced"},
      {"en", T(confirmExit), "Exit program?"},
      {"en", T(websocketDisconnectedWarning),
       "WebSocket disconnected! File manager and some features may be unavailable."},
  };
#undef T
  auto catalogs = byLocale();
  // get() returns a std::string, so the comparison with the literal is by content, byte for byte.
  for (const auto& c : cases) EXPECT_EQ(c.get(*catalogs.at(c.locale)), c.expected) << c.locale;
}

TEST(CatalogTexts, TextsThatAreTheSameInEveryCatalog) {
  // Language names are written in their own language everywhere, so that users can find theirs
  // whatever language is active. A translated name, such as "German" for "Deutsch", fails.
  const std::pair<keytest::PlainText, const char*> same[] = {
      {&AppLocalizations::chinese, "中文"},       {&AppLocalizations::chineseTraditional, "繁體中文"},
      {&AppLocalizations::english, "English"},    {&AppLocalizations::japanese, "日本語"},
      {&AppLocalizations::korean, "한국어"},      {&AppLocalizations::german, "Deutsch"},
      {&AppLocalizations::french, "Français"},    {&AppLocalizations::spanish, "Español"},
      {&AppLocalizations::russian, "Русский"},    {&AppLocalizations::portuguese, "Português"},
      {&AppLocalizations::arabic, "العربية"},     {&AppLocalizations::thai, "ไทย"},
      {&AppLocalizations::vietnamese, "Tiếng Việt"}, {&AppLocalizations::localIP, "IP"},
  };
  for (const auto& catalog : allCatalogs()) {
    const auto& l = *catalog.l10n;
    SCOPED_TRACE(catalog.locale);
    for (const auto& [text, expected] : same) EXPECT_EQ((l.*text)(), expected);
  }
}

TEST(CatalogTexts, KeysThatShareTheTextOfAnotherKey) {
  for (const auto& catalog : allCatalogs()) {
    const auto& l = *catalog.l10n;
    SCOPED_TRACE(catalog.locale);
    EXPECT_EQ(l.qrRefresh(), l.refresh());
    EXPECT_EQ(l.snapshotTitle(), l.snapshot());
    EXPECT_EQ(l.videoCodec(), l.encoder());
    // English is the exception: its connectionType reads "Connect" like connect, while connectType
    // reads "Connection Type". In the other catalogs connectionType and connectType agree, as in
    // "连接类型" for zh.
    if (catalog.locale == "en") {
      EXPECT_EQ(l.connectionType(), l.connect());
    } else {
      EXPECT_EQ(l.connectionType(), l.connectType());
    }
  }
}

TEST(CatalogTexts, PrivacyPolicyLinkAndTheTextBeforeIt) {
  const std::string open = "《", close = "》";
  for (const auto& catalog : allCatalogs()) {
    const auto& l = *catalog.l10n;
    SCOPED_TRACE(catalog.locale);
    const std::string& doc = l.privacyPolicyDoc();
    // Sizes are in bytes, and each bracket takes three in UTF-8, so the text must be longer than
    // six bytes: brackets with nothing between them do not count. Checking the size first also
    // keeps the subtraction below from wrapping around.
    bool bracketed = doc.size() > open.size() + close.size() && doc.rfind(open, 0) == 0 &&
                     doc.compare(doc.size() - close.size(), close.size(), close) == 0;
    // This is not the opposite of bracketed. A text with only one of the two brackets is neither,
    // and so fails in every catalog.
    bool unbracketed = doc.find(open) == std::string::npos && doc.find(close) == std::string::npos;
    if (catalog.locale == "en" || catalog.locale == "ja") {
      EXPECT_TRUE(unbracketed) << doc;
    } else {
      EXPECT_TRUE(bracketed) << doc;
    }
    // Comparing two truth values checks both directions: English must end in a blank, as in "agree
    // to the ", and no other catalog may.
    EXPECT_EQ(l.iHaveReadAndAgree().back() == ' ', catalog.locale == "en") << "\"" << l.iHaveReadAndAgree() << "\"";
  }
}

TEST(CatalogTexts, WebrtcProblemNamesTheProtocolOnlyInEnglishAndJapanese) {
  for (const auto& catalog : allCatalogs()) {
    const std::string& text = catalog.l10n->webrtcConnectionProblem();
    SCOPED_TRACE(catalog.locale + ": \"" + text + "\"");
    if (catalog.locale == "en" || catalog.locale == "ja") {
      EXPECT_NE(text.find("WebRTC"), std::string::npos);
    } else {
      EXPECT_EQ(text.find("WebRTC"), std::string::npos);
      // Guards the two index accesses below.
      ASSERT_GE(text.size(), 2u);
      // Exactly one blank leads the text, as in " 连接问题" for zh: the first byte is a blank and the
      // second is not.
      EXPECT_EQ(text[0], ' ');
      EXPECT_NE(text[1], ' ');
    }
  }
}

// Splits at the two characters backslash and n.
std::vector<std::string> splitAtBackslashN(const std::string& s) {
  std::vector<std::string> parts;
  size_t start = 0, at;
  // In C++ source "\\n" is these two characters, not a line feed. Two separators in a row give an
  // empty part between them, so a text with n separators gives n + 1 parts.
  while ((at = s.find("\\n", start)) != std::string::npos) {
    parts.push_back(s.substr(start, at - start));
    // Skips both characters of the separator.
    start = at + 2;
  }
  // Adds the rest after the last separator even when it is empty. Text without a separator comes
  // back whole as the only part.
  parts.push_back(s.substr(start));
  return parts;
}

bool endsWith(const std::string& s, const std::string& tail) {
  // The size is tested first, because subtracting a longer tail's size would wrap around.
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

TEST(CatalogTexts, ServerAddressFormatErrorKeepsBackslashNSeparators) {
  for (const auto& catalog : allCatalogs()) {
    const std::string& text = catalog.l10n->serverAddressFormatError();
    SCOPED_TRACE(catalog.locale + ": " + text);
    auto parts = splitAtBackslashN(text);
    // Six separators make seven parts: a heading, an empty line, an introduction and four bulleted
    // examples. The assertion is fatal because the lines below index up to parts[6].
    ASSERT_EQ(parts.size(), 7u);
    EXPECT_FALSE(parts[0].empty());
    EXPECT_TRUE(parts[1].empty());
    EXPECT_FALSE(parts[2].empty());
    // rfind() with position 0 can match only at the start, so this tests for a prefix without
    // searching the whole text.
    for (int i = 3; i < 7; ++i) EXPECT_EQ(parts[i].rfind("• ", 0), 0u) << parts[i];
    EXPECT_TRUE(endsWith(parts[3], ": 192.168.1.100"));
    EXPECT_TRUE(endsWith(parts[4], ": 192.168.1.100:9923"));
    // Takes what follows the last blank, so a line that ends in ": " and a host name yields the
    // host name. The domain may differ between catalogs, but the last example must repeat it with
    // :8080 added.
    auto domain = parts[5].substr(parts[5].rfind(' ') + 1);
    EXPECT_NE(domain.find('.'), std::string::npos);
    EXPECT_TRUE(endsWith(parts[6], ": " + domain + ":8080"));
  }
  auto catalogs = byLocale();
  auto en = splitAtBackslashN(catalogs.at("en")->serverAddressFormatError());
  EXPECT_EQ(en[0], "Invalid server address format");
  EXPECT_EQ(en[2], "Supported formats:");
  EXPECT_EQ(en[3], "• IP: 192.168.1.100");
  EXPECT_EQ(en[4], "• IP:Port: 192.168.1.100:9923");
  // Only the label is fixed for the two domain lines, since the loop above has already checked how
  // the domain itself is formed.
  EXPECT_EQ(en[5].rfind("• Domain: ", 0), 0u);
  EXPECT_EQ(en[6].rfind("• Domain:Port: ", 0), 0u);
  auto zh = splitAtBackslashN(catalogs.at("zh")->serverAddressFormatError());
  EXPECT_EQ(zh[0], "服务器地址格式不正确");
  EXPECT_EQ(zh[2], "支持格式：");
  EXPECT_EQ(zh[3], "• IP地址: 192.168.1.100");
  EXPECT_EQ(zh[4], "• IP:端口: 192.168.1.100:9923");
  EXPECT_EQ(zh[5].rfind("• 域名: ", 0), 0u);
  EXPECT_EQ(zh[6].rfind("• 域名:端口: ", 0), 0u);
}

TEST(CatalogTexts, CopyrightNamesTheMaker) {
  for (const auto& catalog : allCatalogs()) {
    const std::string& text = catalog.l10n->copyright();
    // Either spelling of the name is enough, in Latin or in Chinese letters, whichever locale the
    // text belongs to.
    bool named = text.find("Quillmor") != std::string::npos || text.find("奎摩") != std::string::npos;
    EXPECT_TRUE(named) << catalog.locale << ": " << text;
  }
}

// The two Chinese catalogs agree on these keys and on no other.
TEST(ChineseCatalogs, ShareExactlyTheListedTexts) {
  const std::set<std::string> shared = {
      "cancel", "operationSuccess", "localIP", "snapshot", "snapshotTitle", "chinese", "chineseTraditional",
      "english", "japanese", "korean", "german", "french", "spanish", "russian", "portuguese", "arabic", "thai",
      "vietnamese", "macMode", "color444", "disagree", "date", "action", "operation", "clearCompleted", "remove",
      "seconds", "renderer", "cancelFavorite", "more", "collapse"};
  // A name entered twice above would vanish in the set and make the count fall short. Update the
  // number together with the list.
  ASSERT_EQ(shared.size(), 31u);
  auto catalogs = byLocale();
  const auto& zh = *catalogs.at("zh");
  const auto& tw = *catalogs.at("zh_TW");
  // The zh_TW catalog must also be an AppLocalizationsZh. A text it merely took over from there
  // would equal the Simplified one, which the loop below reports unless the key is listed as
  // shared.
  EXPECT_NE(dynamic_cast<const orvik_i18n::AppLocalizationsZh*>(&tw), nullptr);
  // Checks both directions: a listed key must agree and an unlisted one must differ. A translation
  // that happens to become equal therefore has to be added to the list, and one that becomes
  // different has to be removed.
  for (const auto& [key, text] : plainKeys()) {
    if (shared.count(key)) {
      EXPECT_EQ((tw.*text)(), (zh.*text)()) << key;
    } else {
      EXPECT_NE((tw.*text)(), (zh.*text)()) << key << " has the Simplified text in zh_TW";
    }
  }
  // Both catalogs get the same arguments, so a difference can come only from the wording. No
  // message is exempt, unlike the plain texts.
  for (const auto& message : messages())
    EXPECT_NE(message.call(tw, "A", 3, 4), message.call(zh, "A", 3, 4)) << message.name;
}

}  // namespace
