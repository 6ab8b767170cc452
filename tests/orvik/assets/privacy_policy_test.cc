// The privacy texts: both versions carry the policy's fixed lines and
// headings in the same places, and the display language picks the version.

#include <gtest/gtest.h>
#include <gtkmm/box.h>
#include <gtkmm/label.h>
#include <gtkmm/main.h>
#include <toolkit/inherited.h>

#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "orvik/utils/privacy_policy.h"
#include "orvik_i18n/l10n/app_localizations.h"
#include "xvfb.h"

namespace {

using orvik::PrivacyPolicy;

// getline drops the line ends, and a final one adds no empty line: "a\n\nb\n" gives "a", "" and
// "b". The last element is therefore the last line of text.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Where a line stands in the text, or -1.
int lineIndex(const std::vector<std::string>& lines, const std::string& line) {
  // Finds the first line that is equal as a whole; a line that merely contains the text does not
  // count.
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (lines[i] == line) return static_cast<int>(i);
  return -1;
}

// The lines that both versions must have, each as a line of its own, in this
// order; the two columns stand on the same line of their texts.
const std::pair<const char*, const char*> kFixedLines[] = {
    {"ORVIK Cloud Desktop Software Privacy Policy", "ORVIK云桌面软件 隐私政策"},
    {"Updated: October 2025", "更新日期：2025年10月"},
    {"Effective: October 2025", "生效日期：2025年10月"},
    {"Welcome to ORVIK Cloud Desktop Software!", "欢迎使用 ORVIK云桌面软件！"},
    {"1. Scope of Application", "一、适用范围"},
    {"2. Our Role and Responsibilities", "二、我们的角色和责任"},
    {"3. Local Information Storage", "三、信息的本地存储"},
    {"4. Permission Usage", "四、权限使用说明"},
    {"5. Information Security", "五、信息安全"},
    {"6. Third-Party Services", "六、第三方服务"},
    {"7. Children's Privacy Protection", "七、儿童隐私保护"},
    {"8. Privacy Policy Updates", "八、隐私政策的更新"},
    {"9. Contact Us", "九、联系我们"},
    {"10. Account Management", "十、账号管理说明"},
    {"Thank you for trusting and using ORVIK Cloud Desktop Software!", "感谢您信任并使用 ORVIK云桌面软件！"},
};

TEST(PrivacyPolicy, BothVersionsHaveTheFixedLinesInTheSamePlaces) {
  const std::string english = PrivacyPolicy::getFullText("en");
  const std::string chinese = PrivacyPolicy::getFullText("zh");
  const auto en = linesOf(english);
  const auto zh = linesOf(chinese);
  // Must stop the test on a mismatch, because the loop further down uses one index for both texts.
  ASSERT_EQ(en.size(), zh.size());
  // Checked on the raw text, as linesOf gives the same lines with or without a final line end.
  EXPECT_EQ(english.back(), '\n');
  EXPECT_EQ(chinese.back(), '\n');
  int previous = -1;
  for (const auto& [enLine, zhLine] : kFixedLines) {
    const int at = lineIndex(en, enLine);
    EXPECT_GT(at, previous) << enLine;
    // Holds the Chinese line to the position of its English partner, so the order needs checking
    // in one text only.
    EXPECT_EQ(lineIndex(zh, zhLine), at) << zhLine;
    previous = at;
  }
  EXPECT_EQ(lineIndex(en, "ORVIK Cloud Desktop Software Privacy Policy"), 0);
  // Line for line: a paragraph break in one is a paragraph break in the other.
  for (std::size_t i = 0; i < en.size(); ++i) EXPECT_EQ(en[i].empty(), zh[i].empty()) << "line " << i;
  // The last line reserves the rights, for 2025, in the maker's name.
  EXPECT_EQ(en.back(), "© 2025 Quillmor Technology Co., Ltd. All rights reserved.");
  EXPECT_EQ(zh.back(), "© 2025 奎摩科技有限公司 保留所有权利。");
}

// The notice is compared whole, including the line end after the last bullet, so a change of
// wording has to be made here as well.
TEST(PrivacyPolicy, TheRegistrationNoticeIsAHeadingAndFourBullets) {
  EXPECT_EQ(PrivacyPolicy::getRegisterHint("en"),
            "Important Notice:\n"
            "• Your registration request will be submitted to your organization's administrator for review\n"
            "• Quillmor does not participate in account review process\n"
            "• Registration information will be stored on your organization's private server\n"
            "• Please ensure you are authorized by your organization to use this system\n");
  EXPECT_EQ(PrivacyPolicy::getRegisterHint("zh"),
            "重要提示：\n"
            "• 您的注册申请将提交至您所在组织的管理员进行审核\n"
            "• 奎摩 不参与账号审核流程\n"
            "• 注册信息将存储在您组织的私有服务器上\n"
            "• 请确保您已获得组织授权使用本系统\n");
}

TEST(PrivacyPolicy, OnlyTheLanguageZhGetsChinese) {
  const std::string zhText = PrivacyPolicy::getFullText("zh");
  const std::string enText = PrivacyPolicy::getFullText("en");
  // Without this the comparisons below would prove nothing, since they would also hold if both
  // versions were the same text.
  ASSERT_NE(zhText, enText);
  // Languages without a version of their own, and an empty code, fall back to English.
  for (const char* code : {"en", "ja", "de", "ko", "ar", ""}) {
    EXPECT_EQ(PrivacyPolicy::getFullText(code), enText) << code;
    EXPECT_EQ(PrivacyPolicy::getRegisterHint(code), PrivacyPolicy::getRegisterHint("en")) << code;
  }
}

// Tests the overloads that take a widget. The catalog is attached to the box while the text is
// asked for through the label, so the lookup has to climb from child to parent.
TEST(PrivacyPolicy, FollowsTheCatalogAboveTheWidget) {
  struct Case {
    orvik_i18n::Locale locale;
    bool chinese;
  } cases[] = {
      {{"zh", "", ""}, true},
      {{"zh", "CN", ""}, true},
      {{"zh", "TW", ""}, true},  // Traditional displays get the (simplified) Chinese text too
      {{"en", "US", ""}, false},
      {{"ja", "", ""}, false},
      {{"de", "", ""}, false},
  };
  for (const Case& c : cases) {
    // A new pair of widgets for each locale, so no catalog is left over from the case before.
    Gtk::Box root;
    Gtk::Label label;
    root.add(label);
    toolkit::provideInherited(root, orvik_i18n::lookupAppLocalizations(c.locale));
    const char* code = c.chinese ? "zh" : "en";
    EXPECT_EQ(PrivacyPolicy::getFullText(label), PrivacyPolicy::getFullText(code)) << c.locale.toString();
    EXPECT_EQ(PrivacyPolicy::getRegisterHint(label), PrivacyPolicy::getRegisterHint(code)) << c.locale.toString();
  }
}

// The label has no parent and no catalog. The result is an exception and not a quiet fallback to
// English, unlike an unknown language code.
TEST(PrivacyPolicy, AWidgetWithoutACatalogIsAProgramFault) {
  Gtk::Label loose;
  EXPECT_THROW(PrivacyPolicy::getFullText(loose), std::logic_error);
  EXPECT_THROW(PrivacyPolicy::getRegisterHint(loose), std::logic_error);
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // The returned handle has to stay in a variable until the tests are done, because the private
  // display belongs to it. GTK must be started before a test builds its first widget.
  auto xvfb = testsupport::startGtkOnPrivateDisplay(argc, argv, 640, 480);
  return RUN_ALL_TESTS();
}
