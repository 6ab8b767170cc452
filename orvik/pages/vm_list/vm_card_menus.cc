/*
 * Chooses the entries of both card menus by comparing texts of the desktop's model. The status is
 * compared as it stands, while back end and connection type are put in lower case first. Whatever
 * is not recognised falls through to a default list, so neither menu comes out empty.
 */
#include "orvik/pages/vm_list/vm_card_menus.h"

#include <cctype>

#include "orvik_i18n/l10n/app_localizations.h"

namespace orvik {

namespace {

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

std::vector<MenuEntry> powerMenuEntries(const VmModel& vm, const orvik_i18n::AppLocalizations& l10n) {
  if (vm.status == "running")
    return {{"shutdown", l10n.shutdown()}, {"stop", l10n.stop()}, {"reboot", l10n.restart()}, {"reset", l10n.reset()}};
  if (vm.status == "paused" || vm.status == "suspended") return {{"resume", l10n.resume()}};
  // An unknown status ends here too and offers nothing but start.
  return {{"start", l10n.start()}};
}

std::vector<MenuEntry> connectionKindEntries(const VmModel& vm) {
  const MenuEntry orvik{"orvik", "ORVIK"};
  std::string backend = lower(vm.backend.value_or(""));
  // The back end is tested before the pool's type, so a pve desktop whose pool says blast still
  // gets RDP, SPICE and ORVIK.
  if (backend == "pve") return {{"freerdp3", "RDP"}, {"spice", "SPICE"}, orvik};
  if (backend == "hyperv") return {{"freerdp3", "RDP"}, {"console", "Console"}, orvik};
  std::string type = lower(vm.connectType().value_or(""));
  if (type == "all")
    return {{"freerdp", "RDP"}, {"spice", "SPICE"}, {"moonlight", "Moonlight"}, {"blast", "Blast"},
            {"pcoip", "PCoIP"}, orvik};
  if (type.empty())
    return {{"freerdp", "RDP"}, {"spice", "SPICE"}, {"Horizon", "Horizon"}, {"moonlight", "Moonlight"}, orvik};
  if (type == "orvik") return {orvik};
  // All four spellings hand on the value freerdp, not the one that matched.
  if (type == "freerdp3" || type == "freerdp2" || type == "freerdp" || type == "rdp") return {{"freerdp", "RDP"}, orvik};
  if (type == "spice") return {{"spice", "SPICE"}, orvik};
  if (type == "moonlight") return {{"moonlight", "Moonlight"}, orvik};
  if (type == "blast") return {{"blast", "Blast"}, orvik};
  if (type == "pcoip") return {{"pcoip", "PCoIP"}, orvik};
  return {{"freerdp", "RDP"}, orvik};
}

}  // namespace orvik
