/*
 * Supplies the privacy policy and the registration notice in English or Chinese from texts
 * compiled into the program. The language is chosen either from a language code or from the
 * message catalog that applies to a widget, so that the text can match the interface around it.
 * Both ways end in the same four constants, and English is what remains when Chinese is not
 * selected. The getters return copies that the caller owns, and nothing here keeps state between
 * calls.
 */
#include "orvik/utils/privacy_policy.h"

#include <stdexcept>

#include "orvik_i18n/l10n/app_localizations.h"
#include "orvik_i18n/l10n/app_localizations_zh.h"

namespace orvik {

namespace {

// The two versions say the same, line for line.
constexpr std::string_view kFullTextEn = R"(ORVIK Cloud Desktop Software Privacy Policy
Updated: October 2025
Effective: October 2025

Welcome to ORVIK Cloud Desktop Software!

ORVIK Cloud Desktop Software (the "Software") is developed by Quillmor Technology Co., Ltd. ("Quillmor", "we" or "us"), which owns all rights in the Software. We take the protection of your personal information seriously and safeguard it with mature security measures that meet industry standards. Please read this Privacy Policy carefully and make sure you understand it before you use our product.

1. Scope of Application
This Privacy Policy applies to every version of the Software on every platform: the desktop clients for Windows, macOS and Linux, the mobile clients for Android and iOS, and the web client in a browser.

2. Our Role and Responsibilities
Important statement:
(1) The Software is a privately deployed client. It is only a tool for connecting to the cloud desktops that your organization provides.
(2) Quillmor provides no account services.
(3) Your account is created, reviewed, managed and cancelled by your organization's system administrator on your organization's intranet.
(4) Quillmor does not collect, store or process any of your personal information on its servers.
(5) All data is kept on your local device or on your organization's private server.

3. Local Information Storage
3.1 Connection configuration: the server address, your user name, your password (optional; stored in encrypted form, and only when you choose "Remember Password") and your domain.
3.2 Application settings: your display, connection and input preferences.
3.3 Logs: application logs, connection status, errors and crash information. Logs stay on your device; Quillmor can see them only if you export them and send them to us yourself.
3.4 Clipboard data: when you synchronize the clipboard with a cloud desktop, its contents pass through memory only for the duration of the transfer and are cleared afterwards. They are never collected.

4. Permission Usage
4.1 Network access (required): to connect to your organization's server and to your cloud desktops.
4.2 Storage (optional): to keep your configuration and logs and to transfer files.
4.3 Microphone (optional): to pass your audio input to the cloud desktop.
4.4 Camera (optional): to pass your video input to the cloud desktop.
4.5 Clipboard access (optional): to synchronize the clipboard between your device and the cloud desktop.
4.6 Keep screen on (mobile devices, optional): to keep the screen from turning off during a cloud desktop session.
Every permission follows the "minimum necessary" principle, and you can revoke any of them at any time in your system settings.

5. Information Security
5.1 Local data protection: your password is encrypted with AES, sensitive configuration is stored in encrypted form, and local data is removed when you uninstall the Software.
5.2 Transmission security: communication with the server is protected by HTTPS/TLS, and remote desktop connections use WebRTC and similar secure protocols.
5.3 No cloud collection: no personal information is uploaded to Quillmor's servers, and Quillmor cannot access any data on your organization's private servers.

6. Third-Party Services
The Software contains no third-party statistics, analytics or advertising SDKs.

7. Children's Privacy Protection
We do not knowingly collect any information about children. If you are under 18, please read this Privacy Policy and use the Software only with the consent of your parent or guardian.

8. Privacy Policy Updates
Any change to this Privacy Policy is announced in the application's update notes. A changed Privacy Policy applies to you only after you have confirmed it.

9. Contact Us
If you have any questions about this Privacy Policy, please contact us:
Company: Quillmor Technology Co., Ltd.
E-mail: privacy@quillmor.com
We will reply within 15 business days.

10. Account Management
Important reminder: account registration, review, cancellation and password reset are handled by your organization's system administrator, and access to data follows your organization's policies. Quillmor takes no part in account management and stores no user data.

Thank you for trusting and using ORVIK Cloud Desktop Software!
© 2025 Quillmor Technology Co., Ltd. All rights reserved.
)";

// The raw literal takes everything between its delimiters as it stands, line breaks included, so
// the text starts right after the opening parenthesis with no blank line and ends with a newline.
// An edit must not bring in a closing parenthesis directly followed by a straight double quote, as
// that would end the literal early. The ten numbered sections follow the order of the English
// ones, so a change here needs its counterpart there.
constexpr std::string_view kFullTextZh = R"(ORVIK云桌面软件 隐私政策
更新日期：2025年10月
生效日期：2025年10月

欢迎使用 ORVIK云桌面软件！

ORVIK云桌面软件（以下简称“本软件”）由奎摩科技有限公司（以下简称“奎摩”或“我们”）开发，奎摩依法享有本软件的全部权利。我们非常重视您的个人信息保护，并采用符合业界标准的成熟安全措施保护您的个人信息。在使用我们的产品之前，请您仔细阅读并充分理解本隐私政策。

一、适用范围
本隐私政策适用于本软件在各平台上的所有版本：Windows、macOS 和 Linux 桌面客户端，Android 和 iOS 移动客户端，以及网页浏览器客户端。

二、我们的角色和责任
重要声明：
（1）本软件是私有化部署的客户端，仅是连接您所在组织所提供云桌面的工具。
（2）奎摩不提供任何账号服务。
（3）您的账号由您所在组织的系统管理员在组织内网中创建、审核、管理和注销。
（4）奎摩不会在其服务器上收集、存储或处理您的任何个人信息。
（5）所有数据均保存在您的本地设备或您所在组织的私有服务器上。

三、信息的本地存储
3.1 连接配置：服务器地址、用户名、密码（可选；仅在您选择“记住密码”时以加密形式保存）和域。
3.2 应用设置：您在显示、连接和输入方面的偏好设置。
3.3 日志：应用日志、连接状态、错误和崩溃信息。日志保存在您的设备上；只有在您主动导出并发送给我们时，奎摩才能看到。
3.4 剪贴板数据：在您与云桌面同步剪贴板时，剪贴板内容仅在传输期间经过内存，传输结束后即被清除，绝不会被收集。

四、权限使用说明
4.1 网络访问（必需）：用于连接您所在组织的服务器和您的云桌面。
4.2 存储（可选）：用于保存配置和日志，以及传输文件。
4.3 麦克风（可选）：用于将您的音频输入传送到云桌面。
4.4 摄像头（可选）：用于将您的视频输入传送到云桌面。
4.5 剪贴板访问（可选）：用于在您的设备与云桌面之间同步剪贴板。
4.6 屏幕常亮（移动设备，可选）：用于在云桌面会话期间防止屏幕关闭。
所有权限均遵循“最小必要”原则，您可以随时在系统设置中撤销其中任何一项。

五、信息安全
5.1 本地数据保护：密码采用 AES 加密，敏感配置以加密形式保存，卸载本软件时本地数据将被删除。
5.2 传输安全：与服务器之间的通信由 HTTPS/TLS 保护，远程桌面连接采用 WebRTC 等安全协议。
5.3 无云端收集：不会向奎摩的服务器上传任何个人信息，奎摩也无法访问您所在组织私有服务器上的任何数据。

六、第三方服务
本软件不包含任何第三方统计、分析或广告 SDK。

七、儿童隐私保护
我们不会主动收集任何儿童信息。如果您未满 18 周岁，请在父母或其他监护人的同意下阅读本隐私政策并使用本软件。

八、隐私政策的更新
本隐私政策的任何变更都将在应用的更新说明中告知。变更后的隐私政策须经您确认后方对您生效。

九、联系我们
如您对本隐私政策有任何疑问，请通过以下方式联系我们：
公司名称：奎摩科技有限公司
电子邮箱：privacy@quillmor.com
我们将在 15 个工作日内答复。

十、账号管理说明
重要提醒：账号的注册、审核、注销和密码重置均由您所在组织的系统管理员办理，数据访问遵循您所在组织的相关政策。奎摩不参与任何账号管理，也不存储任何用户数据。

感谢您信任并使用 ORVIK云桌面软件！
© 2025 奎摩科技有限公司 保留所有权利。
)";

// Adjacent literals join into one string, so each line carries its own newline; without it two
// bullets would run together. The result is a heading and four bullets.
constexpr std::string_view kRegisterHintEn =
    "Important Notice:\n"
    "• Your registration request will be submitted to your organization's administrator for review\n"
    "• Quillmor does not participate in account review process\n"
    "• Registration information will be stored on your organization's private server\n"
    "• Please ensure you are authorized by your organization to use this system\n";

// The bullets keep the order of the English notice. The size of a string_view is in bytes, not
// characters: in UTF-8 the five characters of the heading take 15 bytes, so cutting this text at a
// byte count can split a character.
constexpr std::string_view kRegisterHintZh =
    "重要提示：\n"
    "• 您的注册申请将提交至您所在组织的管理员进行审核\n"
    "• 奎摩 不参与账号审核流程\n"
    "• 注册信息将存储在您组织的私有服务器上\n"
    "• 请确保您已获得组织授权使用本系统\n";

// The comparison is exact and case-sensitive: "zh" selects Chinese, whereas "zh_TW", "zh-Hans" and
// "ZH" fall to English. Callers therefore pass the bare language code, without region or script.
bool isChinese(std::string_view languageCode) { return languageCode == "zh"; }

// Both Chinese catalogs are AppLocalizationsZh (the Traditional one derives
// from it), and only a locale of language "zh" gets either.
bool showsChinese(const Gtk::Widget& context) {
  auto catalog = orvik_i18n::AppLocalizations::of(context);
  // A missing catalog raises an error instead of defaulting to English, so the overloads that take
  // a widget need one that already has a catalog to find.
  if (!catalog) throw std::logic_error("PrivacyPolicy: no message catalog above the widget");
  // The test is on the catalog's type, not on a language code. dynamic_cast also accepts derived
  // classes, so the Traditional catalog passes too and leads to the same single Chinese text.
  return dynamic_cast<const orvik_i18n::AppLocalizationsZh*>(catalog.get()) != nullptr;
}

}  // namespace

// Needs no widget, and an unknown code gives the English text rather than an error. The
// conditional only picks a view; the text is copied once, into the returned string.
std::string PrivacyPolicy::getFullText(std::string_view languageCode) {
  return std::string(isChinese(languageCode) ? kFullTextZh : kFullTextEn);
}

// Shares isChinese with the full text, so one code gives both texts in the same language.
std::string PrivacyPolicy::getRegisterHint(std::string_view languageCode) {
  return std::string(isChinese(languageCode) ? kRegisterHintZh : kRegisterHintEn);
}

// Follows the catalog found at the time of the call. The returned copy does not change with a
// later switch of language, so a caller that stays on screen has to ask again.
std::string PrivacyPolicy::getFullText(const Gtk::Widget& context) {
  return std::string(showsChinese(context) ? kFullTextZh : kFullTextEn);
}

// Throws std::logic_error under the same condition as the full text, since both go through
// showsChinese.
std::string PrivacyPolicy::getRegisterHint(const Gtk::Widget& context) {
  return std::string(showsChinese(context) ? kRegisterHintZh : kRegisterHintEn);
}

}  // namespace orvik
