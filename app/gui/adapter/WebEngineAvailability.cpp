#include "app/gui/adapter/WebEngineAvailability.hpp"

#include <unistd.h>
#include <QCoreApplication>
#include <QFile>
#include <QStringList>

namespace kestrune {

namespace {

// A kernel switch of one number; absent means the kernel has no such switch.
bool switchedOff(const char* path) {
  QFile file(QString::fromLatin1(path));
  if (!file.open(QIODevice::ReadOnly)) return false;
  return file.read(16).trimmed() == "0";
}

}  // namespace

bool WebEngineAvailability::usable(const Facts& facts) {
  if (facts.sandboxDisabled) return true;
  return !facts.root && facts.userNamespaces;
}

WebEngineAvailability::Facts WebEngineAvailability::ofThisProcess() {
  Facts facts;
  facts.root = ::geteuid() == 0;
  const auto flags = qEnvironmentVariable("QTWEBENGINE_CHROMIUM_FLAGS").split(u' ', Qt::SkipEmptyParts);
  const auto arguments = QCoreApplication::arguments();
  facts.sandboxDisabled = qEnvironmentVariableIntValue("QTWEBENGINE_DISABLE_SANDBOX") == 1 ||
                          flags.contains(QStringLiteral("--no-sandbox")) ||
                          arguments.contains(QStringLiteral("--no-sandbox"));
  facts.userNamespaces = !switchedOff("/proc/sys/kernel/unprivileged_userns_clone") &&
                         !switchedOff("/proc/sys/user/max_user_namespaces");
  return facts;
}

}  // namespace kestrune
