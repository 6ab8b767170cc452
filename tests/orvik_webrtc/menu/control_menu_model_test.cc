// The control menu's entries by mode and readiness, and the special keys.

#include <gtest/gtest.h>

#include "orvik_webrtc/widgets/control_menu_model.h"

using namespace orvik_webrtc;

namespace {

// Takes the top level only, in menu order. A submenu counts as one id and its children are left
// out.
std::vector<std::string> ids(const std::vector<HierarchicalMenuItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.id);
  return out;
}

// The pointer leads into the caller's vector and is valid only while that vector lives. Children
// of submenus are not searched.
const HierarchicalMenuItem* find(const std::vector<HierarchicalMenuItem>& items, const std::string& id) {
  for (const auto& i : items)
    if (i.id == id) return &i;
  return nullptr;
}

struct ListCase {
  const char* name;
  ControlMenuFlags flags;
  std::vector<std::string> expected;
};

TEST(ControlMenuEntries, ListedInOrderForEachModeAndReadiness) {
  // Sets the four flags that decide which entries appear; the rest keep their defaults.
  auto F = [](bool thin, bool drives, bool usbAllowed, bool usbReady) {
    ControlMenuFlags f;
    f.thinMode = thin;
    f.enableDrives = drives;
    f.enableUsbRedirect = usbAllowed;
    f.isUsbReady = usbReady;
    return f;
  };
  // The rows fix which flag controls which entry: file_manager follows drives, secure_keyboard
  // needs only readiness, and usb_redirect needs both permission and readiness. With F(false,
  // false, false, true), secure_keyboard is therefore listed and usb_redirect is not. Thin mode
  // has its own order and leaves out fullscreen, touch_mode, keyboard and stats whatever the other
  // flags say.
  const std::vector<ListCase> cases = {
      {"normal, everything", F(false, true, true, true),
       {"fullscreen", "hide", "remote_cursor", "relative_mouse", "touch_mode", "keyboard", "special_keys",
        "file_manager", "usb_redirect", "secure_keyboard", "stats", "disconnect"}},
      {"normal, no drives, USB allowed, SPICE not ready", F(false, false, true, false),
       {"fullscreen", "hide", "remote_cursor", "relative_mouse", "touch_mode", "keyboard", "special_keys", "stats",
        "disconnect"}},
      {"normal, SPICE ready but USB not allowed: secure keyboard only", F(false, false, false, true),
       {"fullscreen", "hide", "remote_cursor", "relative_mouse", "touch_mode", "keyboard", "special_keys",
        "secure_keyboard", "stats", "disconnect"}},
      {"normal, drives only", F(false, true, true, false),
       {"fullscreen", "hide", "remote_cursor", "relative_mouse", "touch_mode", "keyboard", "special_keys",
        "file_manager", "stats", "disconnect"}},
      {"thin, everything", F(true, true, true, true),
       {"special_keys", "remote_cursor", "hide", "relative_mouse", "file_manager", "usb_redirect", "secure_keyboard",
        "disconnect"}},
      {"thin, nothing", F(true, false, true, false), {"special_keys", "remote_cursor", "hide", "relative_mouse", "disconnect"}},
      {"thin, SPICE ready, USB not allowed", F(true, false, false, true),
       {"special_keys", "remote_cursor", "hide", "relative_mouse", "secure_keyboard", "disconnect"}},
  };
  // Comparing whole vectors checks order and absence as well as presence. A failing row prints its
  // name and the other rows still run.
  for (const auto& c : cases) EXPECT_EQ(ids(buildMenuItems(c.flags, {})), c.expected) << c.name;
}

TEST(ControlMenuEntries, EachEntryRunsItsSessionAction) {
  ControlMenuFlags f;
  // With all three on, no optional entry is missing: the eleven plain actions are checked from the
  // table and special_keys separately.
  f.enableDrives = f.enableUsbRedirect = f.isUsbReady = true;
  // Ids and action names are separate sets of strings that agree only for some entries: disconnect
  // runs exit and usb_redirect runs usb-manager. Changing either side alone fails here.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"fullscreen", "fullscreen"},      {"hide", "hide-menu"},           {"remote_cursor", "remote-cursor"},
      {"relative_mouse", "relative-mouse"}, {"touch_mode", "touch-mode"}, {"keyboard", "soft-keyboard"},
      {"file_manager", "file-manager"},  {"usb_redirect", "usb-manager"}, {"secure_keyboard", "secure-keyboard"},
      {"stats", "stats"},                {"disconnect", "exit"}};
  auto items = buildMenuItems(f, {});
  for (const auto& [id, actionName] : expected) {
    auto* item = find(items, id);
    // Must be an ASSERT, because the pointer is dereferenced on the next lines.
    ASSERT_NE(item, nullptr) << id;
    EXPECT_EQ(item->type, MenuItemType::action) << id;
    EXPECT_EQ(item->action, actionName) << id;
  }
  auto* keys = find(items, "special_keys");
  ASSERT_NE(keys, nullptr);
  EXPECT_EQ(keys->type, MenuItemType::submenu);
  EXPECT_TRUE(keys->action.empty()) << "a submenu only opens its children";
  std::vector<std::pair<std::string, std::string>> children;
  for (const auto& c : keys->children) {
    // The keys share one action, and only the target tells which combination to send.
    EXPECT_EQ(c.action, "special-key");
    EXPECT_FALSE(c.isActive);
    // An absent target becomes an empty string, so it shows up as a mismatch in the comparison
    // below.
    children.emplace_back(c.id, c.actionTarget.value_or(""));
  }
  EXPECT_EQ(children, (std::vector<std::pair<std::string, std::string>>{{"key_ctrl_alt_del", "ctrl+alt+del"},
                                                                        {"key_ctrl_shift_esc", "ctrl+shift+esc"},
                                                                        {"key_alt_tab", "alt+tab"},
                                                                        {"key_alt_f4", "alt+f4"},
                                                                        {"key_win", "win"}}));
}

TEST(ControlMenuEntries, MarksFollowTheFlags) {
  ControlMenuFlags off;
  for (const auto& i : buildMenuItems(off, {})) EXPECT_FALSE(i.isActive) << i.id;
  ControlMenuFlags on;
  // These are the four states an entry can show as switched on. Leaving thinMode at its default
  // gives the normal list, where touch_mode and keyboard exist.
  on.remoteCursorEnabled = on.isRelativeMouseMode = on.isTouchMode = on.virtualKeyboardVisible = true;
  std::vector<std::string> active;
  for (const auto& i : buildMenuItems(on, {}))
    if (i.isActive) active.push_back(i.id);
  // Exact equality also proves that no other entry is marked, and that the marked ones keep their
  // menu order.
  EXPECT_EQ(active, (std::vector<std::string>{"remote_cursor", "relative_mouse", "touch_mode", "keyboard"}));
  // The touch entry changes its icon as well as its mark. Both temporary vectors live until the
  // end of the full statement, so the pointers are still valid when the icons are compared.
  EXPECT_NE(find(buildMenuItems(on, {}), "touch_mode")->icon, find(buildMenuItems(off, {}), "touch_mode")->icon);
}

TEST(ControlMenuEntries, LabelsFromTheCatalogExceptTheFixedOnes) {
  ControlMenuTexts zh;
  // Differs on purpose from the fixed label, which has a space and no suffix, so the result shows
  // which of the two sources was used.
  zh.usbRedirect = "USB重定向（目录）";
  zh.winKey = "Win 键";
  zh.exitProgram = "退出程序";
  ControlMenuFlags f;
  f.enableUsbRedirect = f.isUsbReady = true;
  auto normal = buildMenuItems(f, zh);
  EXPECT_EQ(find(normal, "usb_redirect")->label, "USB 重定向") << "fixed in the normal list";
  EXPECT_EQ(find(normal, "relative_mouse")->label, "相对鼠标 (FPS)");
  EXPECT_EQ(find(normal, "disconnect")->label, "退出程序");
  // The Windows key is the last child and takes its label from the catalog, while the first child
  // keeps its plain key names.
  EXPECT_EQ(find(normal, "special_keys")->children.back().label, "Win 键");
  EXPECT_EQ(find(normal, "special_keys")->children.front().label, "Ctrl+Alt+Del");
  // Texts and other flags stay the same, so the changed USB label can come only from the mode.
  f.thinMode = true;
  EXPECT_EQ(find(buildMenuItems(f, zh), "usb_redirect")->label, "USB重定向（目录）") << "the catalog's in the thin list";
}

TEST(SpecialKeys, SendTheirCombinationAndNothingWhileTheChannelIsDown) {
  struct Case {
    bool ready;
    bool accepted;
    SpecialKeyOutcome outcome;
    const char* prefix;
  };
  // In the last row the callback would accept, yet the outcome is notReady: readiness is decided
  // first and the callback's answer plays no part.
  const Case cases[] = {{true, true, SpecialKeyOutcome::sent, "Sent "},
                        {true, false, SpecialKeyOutcome::refused, "Failed to send "},
                        {false, true, SpecialKeyOutcome::notReady, "Data channel not ready, cannot send "}};
  for (const auto& c : cases) {
    for (const auto& key : specialKeys()) {
      // Records each call of the callback, so the checks below see how often it ran as well as
      // what it was given.
      std::vector<std::string> sent;
      auto r = sendSpecialKey(key, c.ready, [&](const std::string& combo) {
        sent.push_back(combo);
        return c.accepted;
      });
      EXPECT_EQ(r.outcome, c.outcome) << key.logName;
      EXPECT_EQ(r.logLine, std::string(c.prefix) + key.logName);
      // One entry is expected even when the send is refused, so a refusal is reported and not
      // retried.
      if (c.ready)
        EXPECT_EQ(sent, std::vector<std::string>{key.combination});
      else
        EXPECT_TRUE(sent.empty()) << key.logName;
    }
  }
  // The log uses the key's display name: looking up "win" gives a line ending in "Win Key".
  EXPECT_EQ(sendSpecialKey(*findSpecialKey("win"), true, [](const std::string&) { return true; }).logLine,
            "Sent Win Key");
  // Wrapping the expected name in std::string makes this a comparison of text, not of pointers.
  EXPECT_EQ(findSpecialKey("alt+f4")->logName, std::string("Alt+F4"));
  EXPECT_EQ(findSpecialKey("ctrl+alt+f4"), nullptr) << "only the five combinations";
}

}  // namespace
