#pragma once

#include <optional>
#include <string>

namespace kestrune {

// The Tailscale card's state as the host model touches it: cancelling a
// running command and the notice shown under the card. Main thread.
class TailscaleControlling {
 public:
  virtual ~TailscaleControlling() = default;

  // Cancels the running Tailscale command, if any, and makes its result stale.
  virtual void cancel() = 0;
  virtual std::optional<std::string> actionMessage() const = 0;
  virtual void setActionMessage(std::optional<std::string> message) = 0;
};

// Holds the notice only: used until the Tailscale component exists. It runs no
// command, so there is never one to cancel.
class TailscaleNotice final : public TailscaleControlling {
 public:
  void cancel() override {}
  std::optional<std::string> actionMessage() const override { return message_; }
  void setActionMessage(std::optional<std::string> message) override { message_ = std::move(message); }

 private:
  std::optional<std::string> message_;
};

}  // namespace kestrune
