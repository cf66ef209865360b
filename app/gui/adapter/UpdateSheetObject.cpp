/*
 * Turns the host model's update state into strings, numbers and maps that a view can bind to, and
 * passes the sheet's buttons on to the model. The model reports a changed field to the observer
 * set in the constructor, which emits the one changed() signal; bound properties are then read
 * again from the model. The check and the download are two separate variants, so a getter first
 * asks which alternative is held and returns an empty or zero value when it is not its own. The
 * observer lives exactly as long as this object.
 */
#include "app/gui/adapter/UpdateSheetObject.hpp"

#include <cmath>

#include <QDesktopServices>
#include <QUrl>

#include "core/base/TextTrimming.hpp"
#include "core/base/ThisComputerWords.hpp"
#include "host/model/HostStatusTexts.hpp"
#include "host/system/BuildInfo.hpp"

namespace kestrune {

namespace {

// Passes the length explicitly because a string_view need not end in a null byte.
QString text(std::string_view value) {
  return QString::fromUtf8(value.data(), static_cast<qsizetype>(value.size()));
}

}  // namespace

UpdateSheetObject::UpdateSheetObject(std::shared_ptr<HostModel> model, QObject* parent)
    : QObject(parent), model_(std::move(model)) {
  // Only these four fields feed the notifying properties; a new property that reads another field
  // needs its case here, or bound views keep showing the old value.
  observerToken_ = model_->addObserver([this](HostField field) {
    switch (field) {
      case HostField::updateState:
      case HostField::updateDownloadState:
      case HostField::updateActionNotice:
      case HostField::active:
        emit changed();
        break;
      default:
        break;
    }
  });
}

UpdateSheetObject::~UpdateSheetObject() {
  // The observer captured this, so it must be gone before the object is; model_ still holds the
  // model here because members are destroyed after this body.
  model_->removeObserver(observerToken_);
}

QString UpdateSheetObject::checkState() const {
  // Indexed by the position of the held alternative, so the names must stay in the order in which
  // the variant lists its types.
  static const char* names[] = {"idle",      "unconfigured", "checking", "upToDate",
                                "available", "deferred",     "failed"};
  return QString::fromLatin1(names[model_->updateState().value.index()]);
}

QString UpdateSheetObject::checkFailure() const {
  const auto* failed = std::get_if<UpdateState::Failed>(&model_->updateState().value);
  return failed ? text(failed->text) : QString();
}

QVariantMap UpdateSheetObject::release() const {
  const auto manifest = model_->updateState().manifest();
  if (!manifest) return {};
  auto notes = core::trimWhitespaceAndNewlines(manifest->releaseNotesKo);
  // Korean notes come first; notes of nothing but whitespace trim to empty and give way to the
  // English ones.
  if (notes.empty()) notes = core::trimWhitespaceAndNewlines(manifest->releaseNotesEn);
  // With 12345678 bytes and a minimum of 14.0, sizeLine reads "12.3 MB · ", the word for {os},
  // then "14.0 이상".
  return {{QStringLiteral("version"), text(manifest->version)},
          {QStringLiteral("build"), QString::number(manifest->build)},
          {QStringLiteral("sizeLine"), byteCount(manifest->sizeBytes) +
                                           QString::fromUtf8(core::thisComputerText<" · {os} ">) +
                                           text(manifest->minimumMacOS) + QStringLiteral(" 이상")},
          {QStringLiteral("notes"), text(notes)}};
}

QString UpdateSheetObject::downloadState() const {
  // Follows the order of the download variant in the same way; recheckEnabled() relies on these
  // positions too.
  static const char* names[] = {"idle", "downloading", "verifying", "readyToInstall", "failed"};
  return QString::fromLatin1(names[model_->updateDownloadState().value.index()]);
}

double UpdateSheetObject::progress() const {
  const auto* downloading =
      std::get_if<UpdateDownloadState::Downloading>(&model_->updateDownloadState().value);
  // Zero outside the downloading state, so verifying and readyToInstall also report 0 here and a
  // view has to tell them apart by downloadState().
  return downloading ? std::clamp(downloading->progress, 0.0, 1.0) : 0.0;
}

QString UpdateSheetObject::percentText() const {
  const auto* downloading =
      std::get_if<UpdateDownloadState::Downloading>(&model_->updateDownloadState().value);
  return percentOf(downloading ? downloading->progress : 0);
}

QString UpdateSheetObject::percentOf(double progress) {
  // Written as a negated comparison so that NaN, which compares false with everything, ends here
  // along with zero and negatives and never reaches lround.
  if (!(progress > 0)) return QStringLiteral("0%");
  return QString::number(std::lround(std::min(progress, 1.0) * 100)) + QLatin1Char('%');
}

QString UpdateSheetObject::byteCount(std::int64_t bytes) {
  // Catches negative counts too, and guarantees that the loop below runs at least once, so unit is
  // no longer -1 when it indexes the table.
  if (bytes < 1000) return QString::number(bytes) + QStringLiteral(" bytes");
  const char* units[] = {"KB", "MB", "GB"};
  double value = static_cast<double>(bytes);
  int unit = -1;
  // Stops at GB however large the value: 12345678 becomes 12345.678 KB, then 12.345678 MB, shown
  // as "12.3 MB". KB is shown without decimals, the larger units with one.
  while (value >= 1000 && unit < 2) {
    value /= 1000;
    ++unit;
  }
  return QString::number(value, 'f', unit == 0 ? 0 : 1) + QLatin1Char(' ') + QLatin1String(units[unit]);
}

QString UpdateSheetObject::downloadFailure() const {
  const auto* failed = std::get_if<UpdateDownloadState::Failed>(&model_->updateDownloadState().value);
  return failed ? text(failed->text) : QString();
}

QVariantMap UpdateSheetObject::installer() const {
  const auto* ready = std::get_if<UpdateDownloadState::ReadyToInstall>(&model_->updateDownloadState().value);
  if (!ready) return {};
  QString detail = text(ready->file.filename().string());
  // An active session decides first, even if the installer was opened automatically, because the
  // user is then told to disconnect before installing.
  if (model_->hasActiveSession()) {
    detail += QStringLiteral(" · 원격 연결을 끊은 뒤 ‘설치 파일 열기’를 눌러 설치를 진행할 수 있어요.");
  } else if (ready->openedAutomatically) {
    detail += QStringLiteral(" · 열린 패키지 설치 프로그램에서 KestruneHost 설치를 마쳐 주세요.");
  } else {
    detail += QStringLiteral(" · 검증이 완료되었어요. 아래 버튼을 눌러 설치 파일을 열어 주세요.");
  }
  return {{QStringLiteral("title"), QStringLiteral("v") + text(ready->version) + QStringLiteral(" (빌드 ") +
                                        QString::number(ready->build) +
                                        QStringLiteral(") 설치 파일 검증을 완료했어요")},
          {QStringLiteral("detail"), detail}};
}

QString UpdateSheetObject::notice() const {
  const auto& notice = model_->updateActionNotice();
  return notice ? text(*notice) : QString();
}

bool UpdateSheetObject::recheckEnabled() const {
  // Positions 1 and 2 are downloading and verifying in the table of downloadState(); a new check
  // is held back during both, and while one is already running.
  const auto index = model_->updateDownloadState().value.index();
  return !std::holds_alternative<UpdateState::Checking>(model_->updateState().value) && index != 1 &&
         index != 2;
}

QString UpdateSheetObject::versionLine() const {
  return QStringLiteral("현재 버전 v") + text(HostStatusTexts::currentAppVersion()) +
         QStringLiteral(" (빌드 ") + QString::number(hostBuild()) + QLatin1Char(')');
}

QString UpdateSheetObject::upToDateText() const {
  return QStringLiteral("Kestrune v") + text(HostStatusTexts::currentAppVersion()) +
         QStringLiteral("이 최신 상태예요.");
}

// This and the next three calls return nothing to the view; what they change in the observed
// fields comes back through changed().
void UpdateSheetObject::download() {
  model_->downloadUpdate();
}
void UpdateSheetObject::cancel() {
  model_->cancelUpdateDownload();
}
void UpdateSheetObject::openInstaller() {
  model_->openDownloadedInstaller();
}
void UpdateSheetObject::recheck() {
  model_->checkForUpdates();
}
void UpdateSheetObject::openDownloadPage() {
  QDesktopServices::openUrl(QUrl(text(HostStatusTexts::downloadPageURL())));
}

}  // namespace kestrune
