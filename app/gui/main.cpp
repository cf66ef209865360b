// The desktop app: the host model with the production components of this
// desktop, its main window and its tray item.
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>

#include <sys/socket.h>
#include <unistd.h>
#include <QApplication>
#include <QIcon>
#include <QSocketNotifier>
#include <QtWebEngineQuick>

#include "app/gui/QtMainQueue.hpp"
#include "app/gui/symbols/SymbolPainter.hpp"
#include "app/gui/tray/HostTrayIcon.hpp"
#include "app/gui/windows/KestruneHostApp.hpp"
#include "app/gui/windows/SingleAppInstance.hpp"
#include "app/linux/HostModelFactory.hpp"
#include "core/runtime/IoRuntime.hpp"
#include "core/runtime/WorkerPool.hpp"
#include "host/model/HostModel.hpp"
#include "host/system/AllocatorTuning.hpp"
#include "host/system/BuildInfo.hpp"

namespace {

// SIGINT and SIGTERM end the app like its quit command; the handler only
// writes a byte that the event loop reads.
int signalPipe[2] = {-1, -1};

void onSignal(int) {
  const char byte = 1;
  [[maybe_unused]] const auto written = ::write(signalPipe[1], &byte, 1);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kestrune;
  tuneAllocatorForStreaming();
  HostModelFactory::prepareProcess();
  // The support page's web engine must be set up before the application object.
  QtWebEngineQuick::initialize();
  QApplication application(argc, argv);
  QApplication::setApplicationName(QString::fromLatin1(HostModelFactory::applicationName));
  QApplication::setDesktopFileName(QString::fromLatin1(HostModelFactory::applicationID));
  QApplication::setApplicationVersion(QString::fromStdString(std::string(hostVersion())));
  QIcon brand;
  for (int size : {32, 64, 128, 256}) {
    brand.addPixmap(
        QPixmap::fromImage(SymbolPainter::image(QString::fromLatin1(SymbolPainter::brandIcon), size, {})));
  }
  QApplication::setWindowIcon(brand);

  // A second start (the desktop entry, the terminal) brings the running app's
  // window forward instead of starting a second host on the same port.
  SingleAppInstance instance(SingleAppInstance::defaultFolder());
  const auto claim = instance.claim();
  switch (claim.outcome) {
    case SingleAppInstance::Outcome::claimed:
      break;
    case SingleAppInstance::Outcome::raised:
      std::printf("KestruneHost is already running: its window was brought forward.\n");
      return 0;
    case SingleAppInstance::Outcome::noAnswer:
      std::printf(
          "KestruneHost is already running but did not answer within %d s: no window was brought forward.\n",
          SingleAppInstance::answerMilliseconds / 1000);
      return 1;
    case SingleAppInstance::Outcome::refused:
      std::printf("KestruneHost cannot make sure it runs only once, so it does not start: %s\n",
                  claim.problem.toLocal8Bit().constData());
      return 1;
  }

  QtMainQueue mainQueue;
  core::IoRuntime runtime;
  core::WorkerPool workers(HostModelFactory::workerPoolName);
  auto production = HostModelFactory::production(mainQueue, runtime, workers);
  const auto events = production.systemEvents;
  std::printf("KestruneHost %s\n", std::string(hostVersion()).c_str());
  if (production.displayProblem) std::printf("  %s\n", production.displayProblem->c_str());
  std::fflush(stdout);

  auto model = HostModel::make(mainQueue, std::move(production.parameters));
  auto app = std::make_unique<KestruneHostApp>(model);

  // The app's quit (tray menu, popover, signal) has stopped serving and let
  // the final offline presence record go out; what is left is the end of the
  // application itself, which also ends the keep-awake activity.
  const auto finish = [&] {
    events->deliver(SystemEvents::Event::willTerminate);
    QApplication::quit();
  };
  QObject::connect(app.get(), &KestruneHostApp::quitRequested, &application, finish);
  QObject::connect(&instance, &SingleAppInstance::raiseRequested, app.get(),
                   &KestruneHostApp::openMainWindow);

  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, signalPipe) == 0) {
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
  }
  QSocketNotifier signalNotifier(signalPipe[0], QSocketNotifier::Read);
  QObject::connect(&signalNotifier, &QSocketNotifier::activated, &application, [&] {
    char byte;
    [[maybe_unused]] const auto got = ::read(signalPipe[0], &byte, 1);
    app->quit();
  });

  // The window opens at launch; without a tray it is the only way in.
  app->openMainWindow();
  const int result = QApplication::exec();
  app.reset();
  model.reset();
  std::printf("Stopped.\n");
  std::fflush(stdout);
  return result;
}
