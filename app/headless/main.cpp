// The headless host: serves without a window, with the production components
// of this desktop, until it is asked to quit.
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>

#include <boost/asio/signal_set.hpp>

#include "app/linux/HostModelFactory.hpp"
#include "core/runtime/AsioMainQueue.hpp"
#include "core/runtime/IoRuntime.hpp"
#include "host/model/HostModel.hpp"
#include "host/system/AllocatorTuning.hpp"
#include "host/system/BuildInfo.hpp"

namespace {

using kestrune::HostField;
using kestrune::HostModel;

std::string summary(const HostModel& model) {
  std::string line = model.isServing() ? "Serving on port " + std::to_string(model.port())
                                       : "Not serving (port " + std::to_string(model.port()) + ")";
  const auto devices = model.devices().size();
  line += ", " + std::to_string(devices) + (devices == 1 ? " registered device" : " registered devices");
  line += ": " + model.status();
  if (model.error()) line += "\n  " + *model.error();
  return line;
}

}  // namespace

int main() {
  using namespace kestrune;
  tuneAllocatorForStreaming();
  HostModelFactory::prepareProcess();
  core::AsioMainQueue mainQueue;
  core::IoRuntime runtime;

  auto production = HostModelFactory::production(mainQueue, runtime);
  const auto events = production.systemEvents;
  std::printf("KestruneHost %s (headless)\n", std::string(hostVersion()).c_str());
  if (production.displayProblem) std::printf("  %s\n", production.displayProblem->c_str());
  std::fflush(stdout);

  auto model = HostModel::make(mainQueue, std::move(production.parameters));

  // One line whenever what is served changes; changes that arrive together
  // print once.
  std::string printed;
  bool printPending = false;
  auto print = [&] {
    printPending = false;
    if (!model) return;
    auto line = summary(*model);
    if (line == printed) return;
    printed = std::move(line);
    std::printf("%s\n", printed.c_str());
    std::fflush(stdout);
  };
  model->addObserver([&](HostField field) {
    if (field != HostField::status && field != HostField::error && field != HostField::devices &&
        field != HostField::isServing && field != HostField::port) {
      return;
    }
    if (printPending) return;
    printPending = true;
    mainQueue.post(print);
  });
  print();

  boost::asio::signal_set signals(mainQueue.context(), SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code&, int) {
    // The model hears it as the end of the application: it stops serving and
    // says it is offline. It is then let go of here, on the main thread.
    events->deliver(SystemEvents::Event::willTerminate);
    if (model->isServing()) model->stop(false, HostAvailabilityState::offline, false);
    model.reset();
    std::printf("Stopped.\n");
    std::fflush(stdout);
    mainQueue.stop();
  });
  mainQueue.run();
  return 0;
}
