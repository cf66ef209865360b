/*
 * Passes field changes to the registered observers in token order; the setters hand notify_ to the
 * field they write.
 */
#include "host/model/HostAppRouter.hpp"

#include <vector>

namespace kestrune {

HostAppRouter::HostAppRouter() {
  notify_ = [this](Field field) {
    // An observer may remove itself (or another) while being told.
    std::vector<Observer> current;
    // Iterating over copies keeps the loop valid, but an observer removed during the round is
    // still called in it.
    current.reserve(observers_.size());
    for (const auto& entry : observers_) current.push_back(entry.second);
    for (const auto& observer : current) observer(field);
  };
}

void HostAppRouter::requestPairing() {
  // Set first, so observers told of the pairing request already find the devices section selected.
  setSelectedSection(HostSection::devices);
  setPendingPairingRequest(true);
}

std::size_t HostAppRouter::addObserver(Observer observer) {
  const auto token = nextToken_++;
  observers_.emplace(token, std::move(observer));
  return token;
}

void HostAppRouter::removeObserver(std::size_t token) {
  observers_.erase(token);
}

}  // namespace kestrune
