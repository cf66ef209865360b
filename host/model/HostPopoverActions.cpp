/*
 * Turns a click on a popover control into its effect. perform drops clicks on disabled controls
 * and those made during a shutdown, then asks routerChange whether the control navigates. If it
 * does, the router is changed and the main window is brought up through the hooks; if not, the
 * click acts on the model or starts quitting. A name table translates between controls and their
 * text names in both directions. The model and router are held by reference and must outlive this
 * object.
 */
#include "host/model/HostPopoverActions.hpp"

#include <utility>

#include "host/model/HostModel.hpp"

namespace kestrune {

namespace {

struct Named {
  PopoverControl control;
  std::string_view name;
};

// The one table behind both lookups. A new control needs a row here and a larger array size;
// without a row, control() does not find its name and name() returns an empty view.
constexpr std::array<Named, 15> names = {{
    {PopoverControl::servingSwitch, "servingSwitch"},
    {PopoverControl::updateBanner, "updateBanner"},
    {PopoverControl::approvalBanner, "approvalBanner"},
    {PopoverControl::endSession, "endSession"},
    {PopoverControl::localTile, "localTile"},
    {PopoverControl::externalTile, "externalTile"},
    {PopoverControl::keepAwakeRow, "keepAwakeRow"},
    {PopoverControl::controlTile, "controlTile"},
    {PopoverControl::soundTile, "soundTile"},
    {PopoverControl::curtainTile, "curtainTile"},
    {PopoverControl::permissionWarning, "permissionWarning"},
    {PopoverControl::addDevice, "addDevice"},
    {PopoverControl::openWindow, "openWindow"},
    {PopoverControl::quit, "quit"},
    {PopoverControl::support, "support"},
}};

void select(HostAppRouter& router, HostSection section) {
  router.setSelectedSection(section);
}

}  // namespace

HostPopoverActions::HostPopoverActions(HostModel& model, HostAppRouter& router, core::MainQueue& queue,
                                       Hooks hooks)
    : model_(model), router_(router), hooks_(std::move(hooks)), shutdown_(model, queue) {}

// Matches the whole name, case included; an unknown name gives nullopt.
std::optional<PopoverControl> HostPopoverActions::control(std::string_view name) {
  for (const auto& entry : names) {
    if (entry.name == name) return entry.control;
  }
  return std::nullopt;
}

std::string_view HostPopoverActions::name(PopoverControl control) {
  for (const auto& entry : names) {
    if (entry.control == control) return entry.name;
  }
  return {};
}

// Doubles as the test for navigation: nullopt sends perform on to its own switch. A control added
// to the enum has to be handled in one of the two, or a click on it does nothing.
std::optional<std::function<void(HostAppRouter&)>> HostPopoverActions::routerChange(PopoverControl control) {
  switch (control) {
    case PopoverControl::updateBanner:
      return [](HostAppRouter& r) { r.setPendingUpdateSheetRequest(true); };
    case PopoverControl::keepAwakeRow:
      return [](HostAppRouter& r) { select(r, HostSection::displayAudio); };
    case PopoverControl::localTile:
    case PopoverControl::externalTile:
      return [](HostAppRouter& r) { select(r, HostSection::diagnostics); };
    case PopoverControl::permissionWarning:
      return [](HostAppRouter& r) { select(r, HostSection::security); };
    case PopoverControl::approvalBanner:
    case PopoverControl::addDevice:
      // Opens the devices section and also asks for pairing, whereas openWindow below stops at the
      // section.
      return [](HostAppRouter& r) {
        select(r, HostSection::devices);
        r.requestPairing();
      };
    case PopoverControl::openWindow:
      return [](HostAppRouter& r) { select(r, HostSection::devices); };
    case PopoverControl::support:
      return [](HostAppRouter& r) { r.setPendingSupportSheetRequest(true); };
    case PopoverControl::servingSwitch:
    case PopoverControl::endSession:
    case PopoverControl::controlTile:
    case PopoverControl::soundTile:
    case PopoverControl::curtainTile:
    case PopoverControl::quit:
      return std::nullopt;
  }
  return std::nullopt;
}

bool HostPopoverActions::isEnabled(PopoverControl control) const {
  if (control == PopoverControl::addDevice) return model_.isServing();
  return true;
}

void HostPopoverActions::perform(PopoverControl control) {
  // Enabled state is checked here too, so a click on addDevice while the host is not serving has
  // no effect even if the view forwards it.
  if (!isEnabled(control) || shutdown_.isRunning()) return;
  if (const auto change = routerChange(control)) return openMainWindow(*change);
  switch (control) {
    case PopoverControl::servingSwitch:
      // The switch asks for the other position; it then shows what the model did.
      if (model_.isServing()) {
        model_.stop(true, HostAvailabilityState::offline, false);
      } else {
        model_.startServing(true);
      }
      return;
    case PopoverControl::endSession:
      model_.endSession();
      return;
    // The new value is computed from the model's current setting, not from what the popover shows;
    // the sound and curtain tiles work the same way.
    case PopoverControl::controlTile:
      model_.setAllowControl(!model_.allowControl());
      return;
    case PopoverControl::soundTile:
      model_.setAllowSystemAudio(!model_.allowSystemAudio());
      return;
    case PopoverControl::curtainTile:
      model_.setAllowCurtain(!model_.allowCurtain());
      return;
    case PopoverControl::quit:
      quit();
      return;
    // Reached by no navigating control, since those returned above.
    default:
      return;
  }
}

// The change comes first, so the window already has its section or sheet request when it appears.
// Hooks left empty are skipped.
void HostPopoverActions::openMainWindow(const std::function<void(HostAppRouter&)>& change) {
  change(router_);
  if (hooks_.openMainWindow) hooks_.openMainWindow();
  if (hooks_.activate) hooks_.activate();
  if (hooks_.dismiss) hooks_.dismiss();
}

// The terminate hook is handed to the shutdown as its callback instead of being called here, so
// the shutdown decides when the app ends.
void HostPopoverActions::quit() {
  shutdown_.begin([this] {
    if (hooks_.terminate) hooks_.terminate();
  });
}

}  // namespace kestrune
