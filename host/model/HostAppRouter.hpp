#pragma once

#include <cstddef>
#include <functional>
#include <map>

#include "host/model/HostSection.hpp"
#include "host/model/Observed.hpp"

namespace kestrune {

// What the main window is asked to show, shared by every window of the app:
// a requester elsewhere (the tray, the Help menu) sets a field, opens the main
// window, and the main window consumes the request. Main thread only; nothing
// of it is kept between launches.
class HostAppRouter {
 public:
  enum class Field {
    selectedSection,
    pendingPairingRequest,
    pendingUpdateSheetRequest,
    pendingSupportSheetRequest
  };
  using Observer = std::function<void(Field)>;

  HostAppRouter();
  HostAppRouter(const HostAppRouter&) = delete;
  HostAppRouter& operator=(const HostAppRouter&) = delete;

  HostSection selectedSection() const { return selectedSection_.get(); }
  bool pendingPairingRequest() const { return pendingPairingRequest_.get(); }
  bool pendingUpdateSheetRequest() const { return pendingUpdateSheetRequest_.get(); }
  bool pendingSupportSheetRequest() const { return pendingSupportSheetRequest_.get(); }

  // A write of the value already stored notifies nobody, so a second identical
  // request before the first was consumed merges into it.
  void setSelectedSection(HostSection section) { selectedSection_.set(section, notify_); }
  void setPendingPairingRequest(bool value) { pendingPairingRequest_.set(value, notify_); }
  void setPendingUpdateSheetRequest(bool value) { pendingUpdateSheetRequest_.set(value, notify_); }
  void setPendingSupportSheetRequest(bool value) { pendingSupportSheetRequest_.set(value, notify_); }

  // Shows the devices section with a pairing request.
  void requestPairing();

  std::size_t addObserver(Observer observer);
  void removeObserver(std::size_t token);

 private:
  std::function<void(Field)> notify_;
  std::map<std::size_t, Observer> observers_;
  std::size_t nextToken_ = 1;
  Observed<HostSection, Field> selectedSection_{Field::selectedSection, HostSection::devices};
  Observed<bool, Field> pendingPairingRequest_{Field::pendingPairingRequest, false};
  Observed<bool, Field> pendingUpdateSheetRequest_{Field::pendingUpdateSheetRequest, false};
  Observed<bool, Field> pendingSupportSheetRequest_{Field::pendingSupportSheetRequest, false};
};

}  // namespace kestrune
