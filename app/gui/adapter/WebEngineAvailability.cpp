/*
 * Decides from three facts about the process whether the web engine can run, and words the notice
 * for when it cannot. ofThisProcess() gathers the facts, while usable() and unusableNotice()
 * depend only on the facts passed in.
 */
#include "app/gui/adapter/WebEngineAvailability.hpp"

#include <unistd.h>
#include <QCoreApplication>
#include <QFile>
#include <QStringList>

#include "core/base/ThisComputerWords.hpp"

namespace kestrune {

namespace {

// A kernel switch of one number; absent means the kernel has no such switch.
bool switchedOff(const char* path) {
  QFile file(QString::fromLatin1(path));
  if (!file.open(QIODevice::ReadOnly)) return false;
  // The kernel ends the number with a newline, hence the trim before comparing.
  return file.read(16).trimmed() == "0";
}

}  // namespace

bool WebEngineAvailability::usable(const Facts& facts) {
  // Comes first because a disabled sandbox needs neither a normal user nor namespaces: root with
  // --no-sandbox is usable, root without it is not.
  if (facts.sandboxDisabled) return true;
  return !facts.root && facts.userNamespaces;
}

const char* WebEngineAvailability::unusableNotice(const Facts& facts) {
  if (usable(facts)) return "";
  if (facts.root) {
    return "Kestrune가 root(관리자) 계정으로 실행 중이라 문의 페이지를 앱 안에서 보여줄 수 없어요. 아래 "
           "주소를 "
           "브라우저에서 열어 주세요.";
  }
  // Neither usable nor root leaves missing namespaces as the only cause.
  return core::thisComputerText<
      "{thisComputer}에서는 웹 페이지를 격리할 사용자 네임스페이스를 쓸 수 없어 문의 페이지를 앱 안에서 "
      "보여줄 수 "
      "없어요. 아래 주소를 브라우저에서 열어 주세요.">;
}

WebEngineAvailability::Facts WebEngineAvailability::ofThisProcess() {
  Facts facts;
  facts.root = ::geteuid() == 0;
  // Split into whole words, so a longer flag that merely contains the text does not match.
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
