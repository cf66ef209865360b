/*
 * Drives a real HostModel over fakes through a fixed list of steps and checks that no status shown
 * in the windows changes unannounced. A status is flattened to a string by render, and an observer
 * collects the fields the model announces. After each step the check lambda renders the statuses
 * again, and one that differs from its last text must have at least one field of its dependency
 * list among those collected. The baseline texts, the announced set and the change count are
 * shared by all steps, so the steps build on each other.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "core/trust/LocalVault.hpp"
#include "host/model/HostModel.hpp"
#include "host/model/HostStatusTexts.hpp"
#include "tests/support/fakes/HostModelFakes.hpp"
#include "tests/support/fakes/InMemorySecretStore.hpp"
#include "tests/support/fakes/ManualMainQueue.hpp"

namespace kestrune {
namespace {

using namespace HostStatusTexts;

// Everything the windows show of a status, as one comparable text.
std::string render(Derived value, const HostModel& model) {
  const auto facts = Facts::of(model);
  auto path = [](const HostPathStatus& s) {
    // The tone is part of the text, so a change of colour alone also counts as a changed status.
    return s.title + "|" + s.detail + "|" + std::to_string(int(s.tone));
  };
  switch (value) {
    case Derived::localPathStatus:
      return path(localPathStatus(facts));
    case Derived::externalPathStatus:
      return path(externalPathStatus(facts));
    case Derived::permissionStatusText:
      return permissionStatusText(facts);
    case Derived::permissionsReady:
      return permissionsReady(facts) ? "1" : "0";
    case Derived::externalMappingLabel:
      return externalMappingLabel(facts);
    case Derived::autoMappingShortLabel:
      return autoMappingShortLabel(facts);
    case Derived::signalingStatusLabel:
      return signalingStatusLabel(facts);
    case Derived::natBehaviorLabel: {
      const auto label = natBehaviorLabel(facts);
      // The dash stands for an absent label, so a label that appears or goes is seen as a change
      // too.
      return label ? label->label : "-";
    }
    case Derived::sessionSummary:
      return sessionSummary(facts);
    case Derived::hasActiveSession:
      return model.hasActiveSession() ? "1" : "0";
    case Derived::hasUpdateToShow:
      return model.hasUpdateToShow() ? "1" : "0";
  }
  // A value that no case handles would render as the same empty text each time and so never count
  // as changed.
  return {};
}

// The windows re-read a status only when a field of its dependency list was
// announced. Drive the model through serving, settings, permissions, mapping
// and signaling, and check that every status that changed had one of its
// fields announced since it was last read.
TEST(HostStatusDependenciesTest, EveryChangedStatusHadOneOfItsFieldsAnnounced) {
  test::ManualMainQueue queue;
  auto secrets = std::make_shared<test::InMemorySecretStore>();
  core::TrustedDevice device;
  device.id = core::Uuid::random().value();
  device.name = "iPad";
  device.secret = core::Bytes(32, 3);
  // The device goes into the store before the model is built on it; the steps need a registered
  // device to reach the serving texts.
  core::LocalVault(*secrets).save(std::vector<core::TrustedDevice>{device}, HostStore::devicesAccount);
  test::HostModelRig rig;
  auto model = HostModel::make(queue, rig.parameters(HostStore::live(secrets)));

  std::set<HostField> announced;
  model->addObserver([&](HostField field) { announced.insert(field); });
  std::vector<std::string> last;
  // The index doubles as the enumerator, so the values of Derived must run from 0 to derivedCount
  // - 1 without gaps.
  for (std::size_t i = 0; i < derivedCount; ++i) last.push_back(render(static_cast<Derived>(i), *model));

  int changes = 0;
  auto check = [&](const char* step) {
    for (std::size_t i = 0; i < derivedCount; ++i) {
      const auto value = static_cast<Derived>(i);
      auto now = render(value, *model);
      // Only changes are judged: a field announced without any visible effect passes.
      if (now == last[i]) continue;
      ++changes;
      const auto deps = dependencies(value);
      // One announced field of the list is enough, since any of them makes the windows read the
      // status again.
      const bool told =
          std::any_of(deps.begin(), deps.end(), [&](HostField f) { return announced.count(f) > 0; });
      EXPECT_TRUE(told) << step << ": status " << i << " changed to \"" << now
                        << "\" with none of its fields announced";
      last[i] = std::move(now);
    }
    // Emptied after each step, so an announcement from an earlier step cannot excuse a silent
    // change in a later one.
    announced.clear();
  };

  // Order matters, as each step starts from the state the last one left. Signaling listens before
  // the NAT behaviour arrives, for instance, because the NAT label is absent unless signaling is
  // listening.
  const std::vector<std::pair<const char*, std::function<void()>>> steps = {
      {"listener ready", [&] { rig.listeners.last()->report(NetworkListener::State::ready); }},
      {"mapping checking", [&] { rig.mapper->report(DirectMappingStatus::checking()); }},
      {"mapping unavailable", [&] { rig.mapper->report(DirectMappingStatus::unavailable("no")); }},
      {"signaling listening", [&] { rig.responder->onStateChange(P2PSignalingState::listening(1)); }},
      {"NAT symmetric", [&] { rig.responder->onNATBehavior(NATMappingBehavior::symmetric); }},
      {"permissions granted",
       [&] {
         rig.permissions->screen = true;
         rig.permissions->control = true;
         model->refreshPermissions();
       }},
      {"control off", [&] { model->setAllowControl(false); }},
      {"sound on", [&] { model->setAllowSystemAudio(true); }},
      {"auto mapping off", [&] { model->setAutoExternalEnabled(false); }},
      {"address cleared", [&] { model->setAddress(""); }},
      {"listener waiting", [&] { rig.listeners.last()->report(NetworkListener::State::waiting); }},
      {"owner stops", [&] { model->stop(true, HostAvailabilityState::offline, false); }},
      {"owner starts", [&] { model->startServing(true); }},
  };
  for (const auto& [name, action] : steps) {
    action();
    // Work the step has queued runs before the check, so its changes and announcements are judged
    // under the same step.
    queue.runPending();
    check(name);
  }
  // Without this the test would pass even if nothing moved. The count is per status and step, so
  // one step can add several.
  EXPECT_GT(changes, 10) << "the steps moved the statuses";
}

}  // namespace
}  // namespace kestrune
