#pragma once

// Logins of the registered device one after another while something else
// (a flood) presses on the host: how many of them reached `ready`.
#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/interop/LoopbackHost.hpp"

namespace kestrune::test {

struct LoginTally {
  int loggedIn = 0;
  int attempts = 0;
  // From the start of each login to `ready` reaching the device, summed over
  // the logins that got in.
  std::chrono::duration<double> loginTime{0};
  // Why each login that did not get in ended: the device channel's close
  // reason, or "no answer" when it was still waiting at the limit.
  std::vector<std::string> failures;
  // Logins over the direct channel the host let go of before they got in.
  int dropped = 0;
};

// Runs the host's main queue a few tasks at a time until the condition holds,
// with its clock following real time, so deadlines and watchdogs run. A flood
// keeps posting work for the main thread; running it all before looking
// again (as runPending does) would never come back.
inline bool pumpWhileFlooded(LoopbackHost& host, const std::function<bool()>& condition,
                             std::chrono::milliseconds limit) {
  auto last = std::chrono::steady_clock::now();
  const auto deadline = last + limit;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    host.queue.jump(now - last);
    last = now;
    const auto ran = host.queue.runSome(64);
    if (condition()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (ran == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Waits up to `limit` for the login to reach `ready`, counts it in the tally,
// and hangs up. `heldByHost`, for a login over the direct UDP channel (which
// tells its far end nothing when it closes): whether the host still holds
// the login's channel, so that one it let go of is told from one that did
// not get through; such a device says `stop` to hang up.
inline void finishLogin(LoopbackHost& host, LoginAttempt& attempt,
                        std::chrono::steady_clock::time_point began, std::chrono::milliseconds limit,
                        LoginTally& tally, const std::function<bool()>& heldByHost = nullptr) {
  ++tally.attempts;
  auto readyAt = std::make_shared<std::optional<std::chrono::steady_clock::time_point>>();
  attempt.recorder.afterEach = [&attempt, readyAt, answer = std::move(attempt.recorder.afterEach)] {
    if (answer) answer();
    if (!*readyAt && attempt.loggedIn()) *readyAt = std::chrono::steady_clock::now();
  };
  const auto dropped = [&] { return heldByHost && !attempt.loggedIn() && !heldByHost(); };
  pumpWhileFlooded(
      host, [&] { return attempt.loggedIn() || attempt.closed() || dropped(); }, limit);
  if (attempt.loggedIn()) {
    ++tally.loggedIn;
    tally.loginTime += readyAt->value_or(std::chrono::steady_clock::now()) - began;
  } else if (dropped()) {
    ++tally.dropped;
    const auto after = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    tally.failures.push_back("dropped by the host " + std::to_string(after) + " s in");
  } else {
    tally.failures.push_back(attempt.closed()
                                 ? attempt.recorder.closeReason.value_or("closed")
                                 : std::string(attempt.challenged() ? "challenged, no answer" : "no answer"));
  }
  if (heldByHost && attempt.loggedIn() && !attempt.closed()) {
    attempt.channel->sendMessage(core::Message(core::MessageKind::stop));
    pumpWhileFlooded(
        host, [&] { return !host.model->hasActiveSession(); }, limit);
  }
  attempt.channel->close();
  pumpWhileFlooded(
      host, [&] { return attempt.closed() && !host.model->hasActiveSession(); }, limit);
}

// One login over the direct UDP channel whose device end starts answering
// `late` after the host's end was handed over, the host running in real time
// meanwhile.
inline void directLogin(LoopbackHost& host, const core::TrustedDevice& as, std::chrono::milliseconds late,
                        LoginTally& tally, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto began = std::chrono::steady_clock::now();
  auto& attempt = host.prepareDirectLogin(as);
  const auto source = "p2p:" + as.id.uuidString();
  const auto heldByHost = [&] {
    const auto& peers = inside(*host.model).peers();
    return std::any_of(peers.begin(), peers.end(),
                       [&](const auto& peer) { return peer.second.source == source; });
  };
  pumpWhileFlooded(
      host, [&] { return std::chrono::steady_clock::now() >= began + late || !heldByHost(); }, late + limit);
  attempt.channel->start();
  finishLogin(host, attempt, began, limit, tally, heldByHost);
}

// Each login has `limit`, and is hung up before the next one starts; logins
// start `spacing` apart in real time, the host's clock following (the host
// admits six connections a minute from one address, and an owner who logs in
// more often than that is turned away by design, flood or not: 10 s apart
// would put every seventh login on the window's very edge, where the host's
// clock trailing real time by a moment turns it away, so they are 11 s apart). The flood
// meanwhile goes on as it would for that long: its connections time out and
// its sources' windows free up at their own pace, not all at one instant. A
// device in another network namespace brings its own runtime.
inline LoginTally loginsInARow(LoopbackHost& host, int attempts, const std::string& address = "127.0.0.1",
                               core::IoRuntime* deviceRuntime = nullptr,
                               std::chrono::milliseconds limit = std::chrono::seconds(20),
                               std::chrono::seconds spacing = std::chrono::seconds(11)) {
  LoginTally tally;
  std::optional<std::chrono::steady_clock::time_point> previous;
  for (int i = 0; i < attempts; ++i) {
    if (previous) {
      const auto next = *previous + spacing;
      pumpWhileFlooded(
          host, [&] { return std::chrono::steady_clock::now() >= next; }, spacing + limit);
    }
    const auto began = std::chrono::steady_clock::now();
    previous = began;
    auto& attempt = host.startLogin(host.port, host.device, address, deviceRuntime);
    finishLogin(host, attempt, began, limit, tally);
  }
  return tally;
}

}  // namespace kestrune::test
