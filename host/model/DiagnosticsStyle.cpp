/*
 * Stateless mapping from connectivity states to colours, pills and row kinds. Mapping states are
 * told apart by the variant alternative they hold, and the mapping pill takes its colour from
 * mappingColour, so the two always agree. The P2P colour instead combines three separate inputs.
 */
#include "host/model/DiagnosticsStyle.hpp"

namespace kestrune::DiagnosticsStyle {

Pill localPill(const HostPathStatus& status) {
  return {status.title, StudioColour::roleOf(status.tone), false};
}

StudioColourRole mappingColour(const DirectMappingStatus& status) {
  if (std::holds_alternative<DirectMappingStatus::Mapped>(status.value)) return StudioColourRole::success;
  if (std::holds_alternative<DirectMappingStatus::Unavailable>(status.value))
    return StudioColourRole::warning;
  if (std::holds_alternative<DirectMappingStatus::Checking>(status.value)) return StudioColourRole::accent;
  // Any alternative not tested above ends here, so a newly added state would turn secondary
  // without a compile error.
  return StudioColourRole::secondary;
}

Pill mappingPill(const DirectMappingStatus& status, const std::string& shortLabel) {
  return {shortLabel, mappingColour(status),
          std::holds_alternative<DirectMappingStatus::Checking>(status.value)};
}

MappingResultRow mappingResultRow(const DirectMappingStatus& status) {
  if (std::holds_alternative<DirectMappingStatus::Mapped>(status.value)) return MappingResultRow::mapped;
  if (std::holds_alternative<DirectMappingStatus::Unavailable>(status.value))
    return MappingResultRow::unavailable;
  // Checking shares this result with idle: a row appears only once there is an outcome.
  return MappingResultRow::none;
}

StudioColourRole p2pColour(TrustedListener::Phase phase, const P2PSignalingState& signaling,
                           NATMappingBehavior nat) {
  // Both conditions come before the NAT: a ready listener whose signaling is not listening stays
  // secondary even behind a symmetric NAT.
  if (phase != TrustedListener::Phase::ready ||
      !std::holds_alternative<P2PSignalingState::Listening>(signaling.value))
    return StudioColourRole::secondary;
  return nat == NATMappingBehavior::symmetric ? StudioColourRole::warning : StudioColourRole::success;
}

std::optional<Pill> natPill(const std::optional<HostStatusTexts::NATBehaviorLabel>& label) {
  if (!label) return std::nullopt;
  // The warning flag is tested first, so a label with both flags set becomes amber, not green.
  const auto colour = label->warning      ? StudioColourRole::warning
                      : label->favourable ? StudioColourRole::success
                                          : StudioColourRole::accent;
  return Pill{label->label, colour, false};
}

}  // namespace kestrune::DiagnosticsStyle
