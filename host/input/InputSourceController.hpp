#pragma once

#include <optional>
#include <string>
#include <vector>

#include "host/input/InputSourceControlling.hpp"
#include "platform/InputSourceSelecting.hpp"

namespace kestrune {

// Korean/English switching over the desktop's input sources (an input
// method's engines or the XKB layout groups). Main thread only.
class InputSourceController final : public InputSourceControlling {
 public:
  // Preferred sources, best first: the English engine or layout, then the Korean ones.
  static const std::vector<std::string>& preferredEnglishIDs();
  static const std::vector<std::string>& preferredKoreanIDs();

  explicit InputSourceController(InputSourceSelecting& sources);
  ~InputSourceController() override;
  InputSourceController(const InputSourceController&) = delete;
  InputSourceController& operator=(const InputSourceController&) = delete;

  std::optional<InputSourceSnapshot> current() override;
  std::optional<InputSourceSnapshot> toggle() override;
  void startObserving() override;
  void stopObserving() override;
  void setOnChange(ChangeHandler handler) override { onChange_ = std::move(handler); }
  bool isObserving() const { return observing_; }

 private:
  InputSourceSelecting& sources_;
  ChangeHandler onChange_;
  bool observing_ = false;
};

}  // namespace kestrune
