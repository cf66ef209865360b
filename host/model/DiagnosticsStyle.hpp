#pragma once

#include <optional>
#include <string>

#include "host/model/HostStatusTexts.hpp"
#include "host/model/StudioColour.hpp"
#include "host/reach/DirectPortMapping.hpp"
#include "host/reach/P2PSignalingResponding.hpp"
#include "host/serving/TrustedListener.hpp"

namespace kestrune {

// How the diagnostics page colours its cards and pills from the model's
// states: the decisions only, so that they are tested without a window.
namespace DiagnosticsStyle {

struct Pill {
  std::string title;
  StudioColourRole colour = StudioColourRole::accent;
  bool pulsing = false;
  friend bool operator==(const Pill&, const Pill&) = default;
};

// The panel under the mapping switch.
enum class MappingResultRow { none, mapped, unavailable };

// Card 1: the local status's tone colours header and pill; the pill never pulses.
Pill localPill(const HostPathStatus& status);

// Card 2: green mapped, amber unavailable, accent checking, secondary idle.
StudioColourRole mappingColour(const DirectMappingStatus& status);
// The short label in the mapping colour, pulsing exactly while checking.
Pill mappingPill(const DirectMappingStatus& status, const std::string& shortLabel);
MappingResultRow mappingResultRow(const DirectMappingStatus& status);

// Card 3: with the listener ready and signaling listening, amber behind a
// symmetric NAT and green otherwise; secondary in every other case.
StudioColourRole p2pColour(TrustedListener::Phase phase, const P2PSignalingState& signaling,
                           NATMappingBehavior nat);
// The NAT label's pill, when there is a label: amber for a warning, green for
// a good result, accent otherwise; never pulsing.
std::optional<Pill> natPill(const std::optional<HostStatusTexts::NATBehaviorLabel>& label);

}  // namespace DiagnosticsStyle

}  // namespace kestrune
