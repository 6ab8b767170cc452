#pragma once
// What a desktop card's two menus offer: the power actions for the
// desktop's status, and the connection kinds for its back end or its pool's
// connection type. The connection kinds' labels are fixed texts; the power
// labels are catalog texts.

#include <string>
#include <vector>

#include "orvik/models/vm_model.h"

namespace orvik_i18n {
class AppLocalizations;
}

namespace orvik {

struct MenuEntry {
  std::string value;  // handed to the action
  std::string label;
  bool operator==(const MenuEntry&) const = default;
};

std::vector<MenuEntry> powerMenuEntries(const VmModel& vm, const orvik_i18n::AppLocalizations& l10n);
std::vector<MenuEntry> connectionKindEntries(const VmModel& vm);

}  // namespace orvik
