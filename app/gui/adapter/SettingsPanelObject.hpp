#pragma once

#include <memory>

#include <QObject>
#include <QString>

namespace kestrune {

class HostModel;

// What the display-and-audio and security pages derive from the model
// (SettingsPanelState), and their actions beyond the plain switches.
class SettingsPanelObject final : public QObject {
  Q_OBJECT
  // Display and audio.
  Q_PROPERTY(bool showsControlWarning READ showsControlWarning NOTIFY changed)
  Q_PROPERTY(bool muteSwitchEnabled READ muteSwitchEnabled NOTIFY changed)
  Q_PROPERTY(bool curtainShown READ curtainShown NOTIFY changed)
  // Security and permissions.
  Q_PROPERTY(QString pillTitle READ pillTitle NOTIFY changed)
  Q_PROPERTY(QString pillTone READ pillTone NOTIFY changed)
  Q_PROPERTY(QString relaunchMessage READ relaunchMessage NOTIFY changed)
  Q_PROPERTY(QString screenRow READ screenRow NOTIFY changed)
  Q_PROPERTY(QString controlRow READ controlRow NOTIFY changed)
  Q_PROPERTY(QString keyringRow READ keyringRow NOTIFY changed)
  Q_PROPERTY(QString screenMissing READ screenMissing CONSTANT)
  Q_PROPERTY(QString controlMissing READ controlMissing CONSTANT)
  Q_PROPERTY(QString keyringMissing READ keyringMissing CONSTANT)
  Q_PROPERTY(QString keyringTitle READ keyringTitle CONSTANT)
  Q_PROPERTY(QString keyringDetail READ keyringDetail CONSTANT)

 public:
  explicit SettingsPanelObject(std::shared_ptr<HostModel> model, QObject* parent = nullptr);
  ~SettingsPanelObject() override;

  bool showsControlWarning() const;
  bool muteSwitchEnabled() const;
  bool curtainShown() const;
  QString pillTitle() const;
  QString pillTone() const;
  QString relaunchMessage() const;
  QString screenRow() const;
  QString controlRow() const;
  QString keyringRow() const;
  QString screenMissing() const;
  QString controlMissing() const;
  QString keyringMissing() const;
  QString keyringTitle() const;
  QString keyringDetail() const;

  // The login switch: a refused change leaves the switch where it was.
  Q_INVOKABLE void setLaunchAtLogin(bool enabled);
  Q_INVOKABLE void requestAccessibilityPermission();
  // The screen row's action: read the permission again; the page then says
  // what this desktop lacks (there is no settings pane to open); the display
  // list is read again in every case.
  Q_INVOKABLE void requestScreenRecording();
  // The footer's re-check: the permissions, then the capture check when the
  // screen can be seen.
  Q_INVOKABLE void recheck();
  // The relaunch box's re-check: the capture check alone.
  Q_INVOKABLE void probeScreenCapture();

 signals:
  void changed();

 private:
  std::shared_ptr<HostModel> model_;
  std::size_t token_ = 0;
};

}  // namespace kestrune
