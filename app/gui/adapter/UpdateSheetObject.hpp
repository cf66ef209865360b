#pragma once

#include <memory>

#include <QObject>
#include <QString>
#include <QVariantMap>

#include "host/model/HostModel.hpp"

namespace kestrune {

// What the update sheet shows, read from the host model's update state,
// download state, notice and session, with the sheet's buttons as calls. It
// keeps nothing of its own: every property is recomputed from the model.
class UpdateSheetObject final : public QObject {
  Q_OBJECT
  // "idle", "unconfigured", "checking", "upToDate", "available", "deferred", "failed"
  Q_PROPERTY(QString checkState READ checkState NOTIFY changed)
  Q_PROPERTY(QString checkFailure READ checkFailure NOTIFY changed)
  // The offered release: version, build, sizeLine, notes; empty without one.
  Q_PROPERTY(QVariantMap release READ release NOTIFY changed)
  // "idle", "downloading", "verifying", "readyToInstall", "failed"
  Q_PROPERTY(QString downloadState READ downloadState NOTIFY changed)
  Q_PROPERTY(double progress READ progress NOTIFY changed)
  Q_PROPERTY(QString percentText READ percentText NOTIFY changed)
  Q_PROPERTY(QString downloadFailure READ downloadFailure NOTIFY changed)
  // The verified installer: title and detail lines; empty unless ready.
  Q_PROPERTY(QVariantMap installer READ installer NOTIFY changed)
  Q_PROPERTY(QString notice READ notice NOTIFY changed)
  Q_PROPERTY(bool sessionActive READ sessionActive NOTIFY changed)
  Q_PROPERTY(bool recheckEnabled READ recheckEnabled NOTIFY changed)
  Q_PROPERTY(QString versionLine READ versionLine CONSTANT)
  Q_PROPERTY(QString upToDateText READ upToDateText CONSTANT)

 public:
  explicit UpdateSheetObject(std::shared_ptr<HostModel> model, QObject* parent = nullptr);
  ~UpdateSheetObject() override;

  QString checkState() const;
  QString checkFailure() const;
  QVariantMap release() const;
  QString downloadState() const;
  double progress() const;
  QString percentText() const;
  QString downloadFailure() const;
  QVariantMap installer() const;
  QString notice() const;
  bool sessionActive() const { return model_->hasActiveSession(); }
  bool recheckEnabled() const;
  QString versionLine() const;
  QString upToDateText() const;

  // "13%" for 0.125: half rounds away from zero, at most 100 %.
  static QString percentOf(double progress);
  // Decimal units, as file sizes are shown.
  static QString byteCount(std::int64_t bytes);

  Q_INVOKABLE void download();
  Q_INVOKABLE void cancel();
  Q_INVOKABLE void openInstaller();
  Q_INVOKABLE void recheck();
  Q_INVOKABLE void openDownloadPage();

 signals:
  void changed();

 private:
  std::shared_ptr<HostModel> model_;
  std::size_t observerToken_ = 0;
};

}  // namespace kestrune
