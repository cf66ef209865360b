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
#include "core/runtime/WorkerPool.hpp"
#include "host/model/HostModel.hpp"
#include "host/model/HostShutdown.hpp"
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
  core::WorkerPool workers(HostModelFactory::workerPoolName);

  auto production = HostModelFactory::production(mainQueue, runtime, workers);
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

  // The end as the desktop app's quit does it: the model stops serving and
  // says it is offline, and the router's mapping delete and the final record
  // are let go out (bounded) while the runtime still runs; then comes the end
  // of the application itself, which also ends the keep-awake activity. The
  // model is let go of here, on the main thread, before the runtime and the
  // pool stop.
  auto shutdown = std::make_unique<HostShutdown>(*model, mainQueue);
  boost::asio::signal_set signals(mainQueue.context(), SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code&, int) {
    shutdown->begin([&] {
      events->deliver(SystemEvents::Event::willTerminate);
      // Out of the shutdown's own call before it goes.
      mainQueue.post([&] {
        shutdown.reset();
        model.reset();
        std::printf("Stopped.\n");
        std::fflush(stdout);
        mainQueue.stop();
      });
    });
  });
  mainQueue.run();
  return 0;
}
