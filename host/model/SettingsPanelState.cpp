/*
 * Derives the permission rows and the summary pill of the security page from one set of facts. The
 * screen row depends on both the permission and the capture probe, while control and keyring each
 * follow a single flag.
 */
#include "host/model/SettingsPanelState.hpp"

namespace kestrune {

// An empty result doubles as the test for "no relaunch needed" in screenGranted and pill.
std::optional<std::string> SettingsPanelState::relaunchMessage(const ScreenCaptureProbeState& probe) {
  if (probe.kind != ScreenCaptureProbeState::Kind::relaunchRequired) return std::nullopt;
  return probe.message;
}

bool SettingsPanelState::screenGranted(const Facts& facts) {
  return facts.screenAllowed && !relaunchMessage(facts.probe);
}

bool SettingsPanelState::screenChecking(const Facts& facts) {
  return facts.probe.kind == ScreenCaptureProbeState::Kind::checking;
}

SettingsPanelState::Pill SettingsPanelState::pill(const Facts& facts) {
  // Readiness is asked first, so it outranks a relaunch request from the probe.
  if (facts.permissionsReady) return {"필수 권한 허용", HostPathStatus::Tone::active};
  if (relaunchMessage(facts.probe)) return {"재시작 필요", HostPathStatus::Tone::attention};
  return {"권한 확인", HostPathStatus::Tone::attention};
}

SettingsPanelState::RowEnd SettingsPanelState::screenRow(const Facts& facts) {
  // Checking must be tested before granted: a running probe has no relaunch message, so an allowed
  // screen would otherwise read as granted before the probe ends.
  if (screenChecking(facts)) return RowEnd::checking;
  return screenGranted(facts) ? RowEnd::granted : RowEnd::action;
}

SettingsPanelState::RowEnd SettingsPanelState::controlRow(const Facts& facts) {
  return facts.controlAllowed ? RowEnd::granted : RowEnd::action;
}

SettingsPanelState::RowEnd SettingsPanelState::keyringRow(const Facts& facts) {
  return facts.keyringReady ? RowEnd::granted : RowEnd::action;
}

}  // namespace kestrune
