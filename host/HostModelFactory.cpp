/*
 * Builds the function the host model calls to open a TLS listener. Each call wraps the given keys
 * and the time-out in new transport parameters, picks the loopback or the any-interface IPv4
 * address, and passes both on with the port. The returned function holds the queue and runtime by
 * reference, so both must outlive it.
 */
#include "host/HostModelFactory.hpp"

#include "host/SecureNetworkListener.hpp"

namespace kestrune::HostModelFactory {

HostModel::ListenerMaker listenerMaker(core::MainQueue& queue, core::IoRuntime& runtime) {
  return
      [&queue, &runtime](const std::map<core::Uuid, core::Bytes>& keys, std::uint16_t port,
                         bool loopbackOnly) -> core::Expected<std::shared_ptr<NetworkListener>, std::string> {
        auto parameters = std::make_shared<core::SecureTransportParameters>(
            keys, std::chrono::seconds(static_cast<int>(HostModel::connectionTimeoutSeconds)));
        const auto address = loopbackOnly ? boost::asio::ip::address(boost::asio::ip::address_v4::loopback())
                                          : boost::asio::ip::address(boost::asio::ip::address_v4::any());
        std::shared_ptr<NetworkListener> listener =
            SecureNetworkListener::make(queue, runtime, std::move(parameters), {address, port});
        return listener;
      };
}

}  // namespace kestrune::HostModelFactory
