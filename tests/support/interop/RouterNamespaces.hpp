#pragma once

// A home router for port-mapping tests: three network namespaces made for one
// test -- LAN host -- router (miniupnpd on nftables, UPnP IGD always on) --
// upstream -- joined by veth pairs, with names of this process's own so that
// parallel runs never meet. Nothing leaves the namespaces; the public address
// the router reports is routed from upstream to the router only.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "tests/support/interop/ChildProcess.hpp"

namespace kestrune::test {

// This thread's network namespace, switched for a scope. Threads started
// inside the scope stay in the namespace they were started in.
class NetworkNamespaceScope {
 public:
  explicit NetworkNamespaceScope(const std::string& name);
  ~NetworkNamespaceScope();
  NetworkNamespaceScope(const NetworkNamespaceScope&) = delete;
  NetworkNamespaceScope& operator=(const NetworkNamespaceScope&) = delete;
  bool entered() const { return entered_; }

 private:
  int original_;
  bool entered_ = false;
};

class RouterNamespaces {
 public:
  static constexpr const char* lanAddress = "192.168.77.10";
  static constexpr const char* routerLANAddress = "192.168.77.1";
  static constexpr const char* publicAddress = "11.22.33.44";

  struct Router {
    bool natPMP = true;     // NAT-PMP and PCP
    bool publicWAN = true;  // without it the router has only its private upstream address
  };

  // What this machine lacks for the topology (root, ip, nft, miniupnpd, bash), or nothing.
  static std::optional<std::string> missingPrerequisite();

  // Builds the topology; `failure()` says which step failed.
  explicit RouterNamespaces(const std::string& tag);
  ~RouterNamespaces();
  RouterNamespaces(const RouterNamespaces&) = delete;
  RouterNamespaces& operator=(const RouterNamespaces&) = delete;

  bool built() const { return failure_.empty(); }
  const std::string& failure() const { return failure_; }

  // Starts miniupnpd on the router and waits until it listens.
  bool startRouter(const Router& router);

  const std::string& lan() const { return lan_; }
  const std::string& router() const { return router_; }
  const std::string& wan() const { return wan_; }
  const std::filesystem::path& directory() const { return dir_; }

  // The router's DNAT rules, one per mapping, and miniupnpd's own log.
  std::string forwardingRules() const;
  std::string routerLog() const;

  static bool sh(const std::string& command);
  static std::string output(const std::string& command);

 private:
  std::string writeFile(const std::string& name, const std::string& text) const;

  std::string lan_, router_, wan_;
  std::filesystem::path dir_;
  std::string failure_;
  std::unique_ptr<ChildProcess> miniupnpd_;
};

}  // namespace kestrune::test
