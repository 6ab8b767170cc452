/*
 * Builds the control menu as plain data from the session's flags and texts, and sends the special
 * keys that the menu offers. buildMenuItems() picks one of two orders, thin or normal, and creates
 * an entry only where its flags allow it. The special keys entry takes its children from
 * specialKeys(), the same table findSpecialKey() searches, so a child's target can be turned back
 * into a key and passed to sendSpecialKey().
 */
#include "orvik_webrtc/widgets/control_menu_model.h"

namespace orvik_webrtc {

namespace {

// The type keeps its default of MenuItemType::action and actionTarget stays empty, so a caller
// that needs a parameter sets it on the returned item.
HierarchicalMenuItem action(std::string id, std::string label, std::string icon, std::string actionName,
                            bool active = false) {
  HierarchicalMenuItem item;
  item.id = std::move(id);
  item.label = std::move(label);
  item.icon = std::move(icon);
  item.action = std::move(actionName);
  item.isActive = active;
  return item;
}

// The parent only opens its children and names no action of its own. Each child runs the same
// action and differs by its target.
HierarchicalMenuItem specialKeysItem(const ControlMenuTexts& t) {
  HierarchicalMenuItem item;
  item.id = "special_keys";
  item.label = t.specialKeys;
  item.icon = "input-keyboard-symbolic";
  item.type = MenuItemType::submenu;
  // Paired by position with specialKeys(): the third id, key_alt_tab, goes with alt+tab. A key
  // added there needs an id here at the same place, or ids[i++] reads past the end.
  static const char* const ids[] = {"key_ctrl_alt_del", "key_ctrl_shift_esc", "key_alt_tab", "key_alt_f4",
                                    "key_win"};
  size_t i = 0;
  for (const auto& key : specialKeys()) {
    std::string label = key.logName;
    // Only this label is translated; the others keep their logName. The std::string makes this a
    // comparison of text and not of two pointers.
    if (std::string(key.combination) == "win") label = t.winKey;
    auto child = action(ids[i++], label, "input-keyboard-symbolic", menu_actions::specialKey);
    child.actionTarget = key.combination;
    item.children.push_back(std::move(child));
  }
  return item;
}

}  // namespace

// The lambdas build nothing until called, so both lists share one definition of each entry and
// differ in choice and order alone.
std::vector<HierarchicalMenuItem> buildMenuItems(const ControlMenuFlags& f, const ControlMenuTexts& t) {
  auto fullscreen = [&] {
    return action("fullscreen", t.fullscreenToggle, "view-fullscreen-symbolic", menu_actions::fullscreen);
  };
  auto hide = [&] { return action("hide", t.hideMenu, "view-conceal-symbolic", menu_actions::hideMenu); };
  auto cursor = [&] {
    return action("remote_cursor", t.remoteCursor, "input-mouse-symbolic", menu_actions::remoteCursor,
                  f.remoteCursorEnabled);
  };
  auto relative = [&] {
    return action("relative_mouse", "相对鼠标 (FPS)", "input-gaming-symbolic", menu_actions::relativeMouse,
                  f.isRelativeMouseMode);
  };
  auto touch = [&] {
    return action("touch_mode", t.touchInput, f.isTouchMode ? "input-touchpad-symbolic" : "touch-disabled-symbolic",
                  menu_actions::touchMode, f.isTouchMode);
  };
  auto keyboard = [&] {
    return action("keyboard", t.screenKeyboard, "input-keyboard-symbolic", menu_actions::softKeyboard,
                  f.virtualKeyboardVisible);
  };
  auto files = [&] { return action("file_manager", t.fileManager, "folder-open-symbolic", menu_actions::fileManager); };
  auto usb = [&](std::string label) {
    return action("usb_redirect", std::move(label), "media-removable-symbolic", menu_actions::usbManager);
  };
  auto secure = [&] {
    return action("secure_keyboard", t.secureKeyboard, "security-high-symbolic", menu_actions::secureKeyboard);
  };
  auto stats = [&] { return action("stats", t.statisticsInfo, "x-office-spreadsheet-symbolic", menu_actions::stats); };
  auto disconnect = [&] { return action("disconnect", t.exitProgram, "window-close-symbolic", menu_actions::exit); };

  // Redirection needs both flags. With isUsbReady true and enableUsbRedirect false the USB entry
  // is left out, yet the secure keyboard is still listed.
  bool usbListed = f.enableUsbRedirect && f.isUsbReady;
  std::vector<HierarchicalMenuItem> items;
  // The thin list has no fullscreen, touch, screen keyboard or statistics entry, and puts the
  // special keys first.
  if (f.thinMode) {
    items.push_back(specialKeysItem(t));
    items.push_back(cursor());
    items.push_back(hide());
    items.push_back(relative());
    if (f.enableDrives) items.push_back(files());
    if (usbListed) items.push_back(usb(t.usbRedirect));
    if (f.isUsbReady) items.push_back(secure());
    items.push_back(disconnect());
    return items;
  }
  items.push_back(fullscreen());
  items.push_back(hide());
  items.push_back(cursor());
  items.push_back(relative());
  items.push_back(touch());
  items.push_back(keyboard());
  items.push_back(specialKeysItem(t));
  if (f.enableDrives) items.push_back(files());
  // The normal list keeps this label in every language.
  if (usbListed) items.push_back(usb("USB 重定向"));
  // SPICE being ready is enough: the secure keyboard types on its inputs
  // channel, not through USB redirection.
  if (f.isUsbReady) items.push_back(secure());
  items.push_back(stats());
  items.push_back(disconnect());
  return items;
}

// Static, so the pointers findSpecialKey() returns into it stay valid after the call.
const std::vector<SpecialKey>& specialKeys() {
  static const std::vector<SpecialKey> keys = {
      {"ctrl+alt+del", "Ctrl+Alt+Del"}, {"ctrl+shift+esc", "Ctrl+Shift+Esc"}, {"alt+tab", "Alt+Tab"},
      {"alt+f4", "Alt+F4"},             {"win", "Win Key"},
  };
  return keys;
}

// The match is exact, case included: "alt+tab" finds the key, "Alt+Tab" gives nullptr.
const SpecialKey* findSpecialKey(const std::string& combination) {
  for (const auto& key : specialKeys())
    if (combination == key.combination) return &key;
  return nullptr;
}

// An empty send function counts as refused, the same as one that answers false. The log line
// carries logName, while send gets the combination.
SpecialKeyResult sendSpecialKey(const SpecialKey& key, bool dataChannelReady,
                                const std::function<bool(const std::string&)>& send) {
  if (!dataChannelReady)
    return {SpecialKeyOutcome::notReady, std::string("Data channel not ready, cannot send ") + key.logName};
  if (send && send(key.combination)) return {SpecialKeyOutcome::sent, std::string("Sent ") + key.logName};
  return {SpecialKeyOutcome::refused, std::string("Failed to send ") + key.logName};
}

}  // namespace orvik_webrtc
