#pragma once

#include <functional>
#include <optional>
#include <string>

namespace kestrune {

// The Tailscale path as the host model drives it: cancelling what runs, the
// notice under the Tailscale card, and the connect flow that hands the
// computer's Tailscale address to the model. Main thread.
class TailscaleControlling {
 public:
  // Takes the address into use and answers, once, whether it did.
  using AddressApplying = std::function<void(const std::string& address, std::function<void(bool)> applied)>;

  virtual ~TailscaleControlling() = default;

  // Cancels the running Tailscale command and flow, if any, and makes their
  // results stale.
  virtual void cancel() = 0;
  virtual std::optional<std::string> actionMessage() const = 0;
  virtual void setActionMessage(std::optional<std::string> message) = 0;
  virtual bool isPerformingAction() const = 0;
  // Brings Tailscale up and hands its address to `apply`; `finished` runs once
  // when the flow ends, whatever the outcome.
  virtual void connectAndApplyAddress(AddressApplying apply, std::function<void()> finished) = 0;
};

// Holds the notice only: for models built without a Tailscale component. It
// runs no command, so there is never one to cancel, and it has no address.
class TailscaleNotice final : public TailscaleControlling {
 public:
  void cancel() override {}
  std::optional<std::string> actionMessage() const override { return message_; }
  void setActionMessage(std::optional<std::string> message) override { message_ = std::move(message); }
  bool isPerformingAction() const override { return false; }
  void connectAndApplyAddress(AddressApplying, std::function<void()> finished) override {
    if (finished) finished();
  }

 private:
  std::optional<std::string> message_;
};

}  // namespace kestrune
