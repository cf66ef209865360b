// Pairing: the one-time invitation and the owner's approval. The invitation
// flow comes with the pairing work; cancelling is safe with none open.
#include "host/model/HostModel.hpp"

namespace kestrune {

void HostModel::cancelPairing() {
  pairingTimer_.cancel();
  assign(invite_, std::optional<core::PairingInvite>());
  assign(inviteText_, std::optional<std::string>());
  assign(pending_, std::optional<core::Uuid>());
  assign(pendingName_, std::optional<std::string>());
  assign(pendingModelLabel_, std::optional<std::string>());
}

}  // namespace kestrune
