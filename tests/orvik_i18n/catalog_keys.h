/*
 * Lists the catalog's operations once as macros and expands the lists several times: into
 * compile-time checks of each signature, into the name and member pointer table of plainKeys(),
 * and into the callable table of messages(). allCatalogs() supplies the objects to apply these
 * tables to, so a test can run each key against each locale. Both tables are built on first use
 * and shared afterwards, while allCatalogs() does its lookups anew on each call. A new key belongs
 * in the list that fits its arguments; if none fits, it needs its own ORVIK_CHECK line and its own
 * entry in messages().
 */
#pragma once
// The message keys as the catalog must have them: 258 plain texts and 26
// messages with their arguments. Taking the address of each operation makes a
// missing or misnamed key, or a changed signature, a compile error here.

#include <functional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "orvik_i18n/l10n/app_localizations.h"
#include "orvik_i18n/l10n/app_localizations_ar.h"
#include "orvik_i18n/l10n/app_localizations_de.h"
#include "orvik_i18n/l10n/app_localizations_en.h"
#include "orvik_i18n/l10n/app_localizations_es.h"
#include "orvik_i18n/l10n/app_localizations_fr.h"
#include "orvik_i18n/l10n/app_localizations_ja.h"
#include "orvik_i18n/l10n/app_localizations_ko.h"
#include "orvik_i18n/l10n/app_localizations_pt.h"
#include "orvik_i18n/l10n/app_localizations_ru.h"
#include "orvik_i18n/l10n/app_localizations_th.h"
#include "orvik_i18n/l10n/app_localizations_vi.h"
#include "orvik_i18n/l10n/app_localizations_zh.h"

// "register" is a C++ keyword; its operation is register_().
#define ORVIK_PLAIN_KEYS(X) \
  X(appTitle) X(ok) X(hostname) X(localIP) X(copyright) X(welcome) X(login) X(savePassword) X(noAccount) \
  X(registerNow) X(loginFailed) X(directConnect) X(networkSettings) X(restartApp) X(more) X(collapse) \
  X(userRegistration) X(register_) X(pleaseInputNickname) X(pleaseInputUserName) X(pleaseInputPasswordTwice) \
  X(passwordMismatch) X(selectDomainPrompt) X(iHaveReadAndAgree) X(privacyPolicyDoc) \
  X(pleaseAgreeToPrivacyPolicy) X(registerSuccess) X(registerFailed) X(registrationFailed) X(qrWaitingScan) \
  X(qrScannedWaiting) X(qrExpired) X(qrInvalid) X(qrScanTip) X(qrRefresh) X(qrLoginSuccess) X(reconnectToVM) \
  X(vm) X(authenticationFailed) X(authFailureUsernamePasswordIncorrect) X(accountDisabled) X(accountLocked) \
  X(accountExpired) X(accessDenied) X(user) X(changePassword) X(logout) X(confirmLogout) X(refreshList) \
  X(noVm) X(connectionType) X(power) X(snapshot) X(start) X(stop) X(restart) X(resume) X(processingPower) \
  X(favoriteAutoStart) X(cancelFavorite) X(gettingVmConfig) X(getConfigFailed) X(spiceRemoteViewerNotFound) \
  X(horizonClientNotInstalled) X(moonlightClientNotInstalled) X(unsupportedConnectionType) X(snapshotTitle) \
  X(name) X(date) X(remark) X(action) X(noSnapshotsAvailable) X(rollback) X(confirmRestore) \
  X(restoringSnapshot) X(vmRestoredSuccessfully) X(restoreFailed) X(serverSettings) X(serverAddress) \
  X(ignoreSSLCertificate) X(testServer) X(connectionTestSuccess) X(connectionTestFailed) X(saveConfig) \
  X(saveSuccess) X(languageSettings) X(chinese) X(chineseTraditional) X(english) X(japanese) X(korean) \
  X(german) X(french) X(spanish) X(russian) X(portuguese) X(arabic) X(thai) X(vietnamese) X(generalSettings) \
  X(connectType) X(serialPort) X(none) X(debugMode) X(showMenuBar) X(fullscreenMode) X(macMode) \
  X(usbAutoRedirect) X(bitrate) X(moonlightSettings) X(decoder) X(encoder) X(gameOptimization) X(color444) \
  X(externalMode) X(externalModeDescription) X(useRelay) X(useRelayDescription) X(thinClientMode) \
  X(thinClientModeDescription) X(hideSetting) X(hideSettingDescription) X(sdlClientSettings) \
  X(softwareDecoder) X(renderer) X(save) X(settingsSavedSuccessfully) X(settingsReset) X(modifyPassword) \
  X(oldPassword) X(newPassword) X(confirmPassword) X(pleaseInputOldPassword) X(pleaseInputNewPassword) \
  X(passwordMinLength) X(pleaseInputNewPasswordAgain) X(passwordsDoNotMatch) X(directConnectVM) \
  X(directConnectToVM) X(ipOrDomain) X(serverAddressFormatError) X(disagree) X(agreeAndContinue) X(username) \
  X(password) X(cancel) X(confirm) X(settings) X(autoLogin) X(advancedSettings) X(saveSettingsFailed) \
  X(reset) X(pleaseInputUsername) X(pleaseInputPassword) X(pleaseInputServerAddress) X(qrLogin) X(shutdown) \
  X(reboot) X(operationSuccess) X(operationFailed) X(privacyPolicy) X(openSourceLicenses) X(connecting) \
  X(connectionTimeout) X(connect) X(frameRate) X(close) X(refresh) X(fileManager) X(usbRedirect) \
  X(statisticsInfo) X(exitProgram) X(confirmExit) X(confirmDisconnect) X(controlMenu) X(collapseMenu) \
  X(hideMenu) X(remoteCursor) X(specialKeys) X(winKey) X(touchInput) X(touchModeEnabled) X(touchModeDisabled) \
  X(secureKeyboard) X(screenKeyboard) X(fullscreenToggle) X(preparingRemoteDesktop) X(videoStream) \
  X(dataChannel) X(connectionFailed) X(connectionError) X(continueButton) X(webrtcConnectionDisconnected) \
  X(webrtcConnectionFailed) X(webrtcConnectionProblem) X(iceConnectionFailed) X(iceConnectionDisconnected) \
  X(dataChannelClosed) X(dataChannelDisconnected) X(websocketDisconnectedWarning) X(websocketProblem) \
  X(serverError) X(errorCode) X(localFiles) X(remoteFiles) X(drives) X(noDrivesAvailable) X(homeDirectory) \
  X(rootDirectory) X(parentDirectory) X(upload) X(download) X(uploadSelected) X(downloadSelected) \
  X(clearSelection) X(retry) X(emptyDirectory) X(clearCompleted) X(remove) X(seconds) X(minutes) X(hours) \
  X(uploadFailed) X(downloadFailed) X(fileNotExist) X(batchOperationFailed) X(refreshDeviceList) \
  X(spiceConnected) X(spiceNotConnected) X(channelsFullWarning) X(noUsbDevicesDetected) X(usbDevice) \
  X(operation) X(connectedToVm) X(disconnectButton) X(unableToGetUsbStatus) X(videoBitrate) X(audioBitrate) \
  X(videoCodec) X(decoderInfo) X(cpuMemory) X(networkLatency) X(fileRequestTimedOut) X(fileInfoTimedOut) \
  X(fileServerResponseTimedOut) X(fileDirectoryMissing) X(fileWebSocketNotConnected) X(fileServerFailed) \
  X(fileTransferRemoved) X(fileTransferCancelled) X(fileConnectionLost) X(fileServerCancelled) \
  X(fileDataIncomplete) X(fileServerReportedFailure) X(fileUploadRefused) X(fileSizeMissing) \
  X(fileDownloadRefused) X(fileDataTimedOut)

// Messages that take exactly one text. The 21 names here, the two in ORVIK_INT_MESSAGES and the
// three checked one by one below make up the 26 messages with arguments.
#define ORVIK_TEXT_MESSAGES(X)                                                                                   \
  X(autoStartEnabled) X(autoStartDisabled) X(confirmRestoreSnapshot) X(connectionFailedError)                  \
  X(connectDeviceFailed) X(connectDeviceError) X(disconnectDeviceFailed) X(disconnectDeviceError)             \
  X(loadStatusFailed) X(usbStatusUpdateError) X(inputRequired) X(remaining) X(confirmActionQuestion)            \
  X(fileLocalInitFailed) X(fileLoadLocalFailed) X(fileLoadRemoteFailed) X(fileServerCancelledBecause)         \
  X(fileChangedDuringUpload) X(fileNameInvalid) X(fileSizeInvalid) X(fileChunkChecksumFailed)

// Messages that take exactly one integer. usbConnectedCount takes two, so it stays out of this
// list and is written out where it is needed.
#define ORVIK_INT_MESSAGES(X) X(selectedItems) X(transferTasks)

namespace keytest {

using orvik_i18n::AppLocalizations;
using PlainText = const std::string& (AppLocalizations::*)() const;
using TextMessage = std::string (AppLocalizations::*)(const std::string&) const;
using IntMessage = std::string (AppLocalizations::*)(int) const;
using TwoIntMessage = std::string (AppLocalizations::*)(int, int) const;
using TwoTextMessage = std::string (AppLocalizations::*)(const std::string&, const std::string&) const;
using ThreeTextMessage =
    std::string (AppLocalizations::*)(const std::string&, const std::string&, const std::string&) const;

// An unknown key already fails in decltype, and a changed signature fails in the static_assert.
// The comparison is exact: an overloaded operation, one inherited from a base of AppLocalizations,
// or one that lost its const would not pass. The closing semicolon is part of the macro because
// the lists put nothing between their entries.
#define ORVIK_CHECK(key, type) \
  static_assert(std::is_same_v<decltype(&AppLocalizations::key), type>, #key " is missing or has another signature");
// These three adapters take a single argument, as the lists require of X, and add the signature
// that belongs to the list.
#define ORVIK_CHECK_PLAIN(key) ORVIK_CHECK(key, PlainText)
#define ORVIK_CHECK_TEXT(key) ORVIK_CHECK(key, TextMessage)
#define ORVIK_CHECK_INT(key) ORVIK_CHECK(key, IntMessage)
// The expansions are declarations at namespace scope, so the checks run in every source that
// includes this header, even if it calls none of the functions below.
ORVIK_PLAIN_KEYS(ORVIK_CHECK_PLAIN)
ORVIK_TEXT_MESSAGES(ORVIK_CHECK_TEXT)
ORVIK_INT_MESSAGES(ORVIK_CHECK_INT)
ORVIK_CHECK(usbConnectedCount, TwoIntMessage)
ORVIK_CHECK(fileTooLarge, TwoTextMessage)
ORVIK_CHECK(fileChunkSizeMismatch, ThreeTextMessage)
#undef ORVIK_CHECK_PLAIN
#undef ORVIK_CHECK_TEXT
#undef ORVIK_CHECK_INT
#undef ORVIK_CHECK

// The key's name in the tables.
inline std::string tableName(std::string cppName) {
  // Turns "register_" into "register" and leaves a name such as "login" as it is. Only one
  // underscore is removed, and the test for empty comes first because back() on an empty string is
  // undefined.
  if (!cppName.empty() && cppName.back() == '_') cppName.pop_back();
  return cppName;
}

// Pairs each plain key's name in the tables with the pointer to its operation, in the order of the
// list. A caller applies the pointer to any catalog, as in (catalog.*text)().
inline const std::vector<std::pair<std::string, PlainText>>& plainKeys() {
// Uses the key twice: as text for the name and as an identifier for the member pointer. The
// trailing comma separates the entries of the initializer list.
#define ORVIK_ENTRY(key) {tableName(#key), &AppLocalizations::key},
  // A static local is initialised once, on the first call, and lives until the program ends, so
  // the returned reference and pointers into the vector stay valid.
  static const std::vector<std::pair<std::string, PlainText>> keys = {ORVIK_PLAIN_KEYS(ORVIK_ENTRY)};
#undef ORVIK_ENTRY
  return keys;
}

// Every message, called with the given text and integers (each message takes
// the arguments of its own kind).
struct Message {
  // The key as it is spelled in C++. It does not pass through tableName(), so a message whose
  // operation needed a trailing underscore would not match its key in the tables.
  std::string name;
  // One call shape for all kinds of message, so that a loop needs no knowledge of the arguments.
  // Entries ignore what they have no use for: with "x", 1 and 2, a text message gets "x", an
  // integer message gets 1, and usbConnectedCount gets 1 and 2.
  std::function<std::string(const AppLocalizations&, const std::string& text, int first, int second)> call;
};

// Gives the messages in one table, the listed ones first and then the three with a signature of
// their own. Like plainKeys(), it returns a reference to a list built once.
inline const std::vector<Message>& messages() {
// The unused parameters have no names, but they must be there for the lambda to fit the type of
// Message::call.
#define ORVIK_TEXT(key) {#key, [](const AppLocalizations& l, const std::string& s, int, int) { return l.key(s); }},
#define ORVIK_INT(key) {#key, [](const AppLocalizations& l, const std::string&, int a, int) { return l.key(a); }},
  // The expanded entries each end in a comma, which is why the handwritten entries can follow the
  // two lists directly.
  static const std::vector<Message> list = {
      ORVIK_TEXT_MESSAGES(ORVIK_TEXT) ORVIK_INT_MESSAGES(ORVIK_INT){
          "usbConnectedCount",
          [](const AppLocalizations& l, const std::string&, int a, int b) { return l.usbConnectedCount(a, b); }},
      // The file service's messages with several texts: the text, then the
      // integers written out.
      {"fileTooLarge",
       [](const AppLocalizations& l, const std::string& s, int a, int) { return l.fileTooLarge(s, std::to_string(a)); }},
      {"fileChunkSizeMismatch", [](const AppLocalizations& l, const std::string& s, int a, int b) {
         // With "x", 1 and 2 this passes "x", "1" and "2", while fileTooLarge above passes "x" and
         // "1" and drops the second integer.
         return l.fileChunkSizeMismatch(s, std::to_string(a), std::to_string(b));
       }}};
#undef ORVIK_TEXT
#undef ORVIK_INT
  return list;
}

// The 13 catalogs by their locale's text.
struct Catalog {
  // For example "en" or "zh_TW". The catalog tests also use this text as a map key and as the name
  // of the JSON table, so the spelling matters.
  std::string locale;
  // Shared ownership: a copy of this pointer keeps the catalog alive after the vector from
  // allCatalogs() is gone.
  std::shared_ptr<AppLocalizations> l10n;
};

inline std::vector<Catalog> allCatalogs() {
  using orvik_i18n::Locale;
  std::vector<Catalog> all;
  // These twelve are looked up by language alone, and the language code doubles as the locale's
  // text.
  for (const char* language : {"en", "zh", "ja", "ko", "de", "fr", "es", "ru", "pt", "ar", "th", "vi"})
    all.push_back({language, orvik_i18n::lookupAppLocalizations(Locale{language, "", ""})});
  // Stands apart from the loop because its lookup needs a region and its text is not just the
  // language. Plain "zh" above stays a separate entry.
  all.push_back({"zh_TW", orvik_i18n::lookupAppLocalizations(Locale{"zh", "TW", ""})});
  return all;
}

}  // namespace keytest
