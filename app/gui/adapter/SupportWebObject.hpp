#pragma once

#include <memory>
#include <optional>

#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QString>
#include <QUrl>
#include <QVariantMap>
#include <QWebEngineCertificateError>

#include "host/support/SupportContactConfig.hpp"
#include "host/support/SupportContactViewModel.hpp"
#include "host/support/SupportWebNavigationPolicy.hpp"

namespace kestrune {

class PinnedCertificateAuthority;
class QtMainQueue;
class SupportScriptBridge;

// The support sheet's state and its web view's brief, for QML: the texts of
// the owner's language, the page address, the network check and load
// time-out, the navigation rule, the page's script messages and the
// certificate decision. One per shown sheet (created in its QML).
//
// The sheet's configuration comes from the build; an engine may carry a map
// property "kestruneSupportSettings" that replaces parts of it (baseURL,
// trustedCertificatePEM, loadTimeoutSeconds, storagePath, networkUp,
// runsAsRoot), which is how the tests point the sheet at their own server.
class SupportWebObject : public QObject, public QQmlParserStatus {
  Q_OBJECT
  Q_INTERFACES(QQmlParserStatus)

  Q_PROPERTY(QString state READ state NOTIFY stateChanged)
  Q_PROPERTY(int reloadToken READ reloadToken NOTIFY stateChanged)
  Q_PROPERTY(QString title READ title NOTIFY configured)
  Q_PROPERTY(QString closeLabel READ closeLabel NOTIFY configured)
  Q_PROPERTY(QString offlineMessage READ offlineMessage NOTIFY configured)
  Q_PROPERTY(QString retryLabel READ retryLabel NOTIFY configured)
  Q_PROPERTY(QString loadingLabel READ loadingLabel NOTIFY configured)
  Q_PROPERTY(QUrl pageURL READ pageURL NOTIFY configured)
  Q_PROPERTY(QObject* profile READ profile NOTIFY configured)
  Q_PROPERTY(QObject* bridge READ bridge NOTIFY configured)
  Q_PROPERTY(int refusedNavigationCount READ refusedNavigationCount NOTIFY refusedNavigationCountChanged)
  // False where the web engine cannot start here: the sheet shows its offline
  // notice with the contact page's address, and no web view is made.
  Q_PROPERTY(bool webEngineAvailable READ webEngineAvailable NOTIFY configured)
  // Why the page cannot be shown here, where webEngineAvailable is false.
  Q_PROPERTY(QString unavailableMessage READ unavailableMessage NOTIFY configured)

 public:
  static constexpr const char* settingsKey = "kestruneSupportSettings";
  static constexpr const char* profileKey = "kestruneSupportProfile";
  static constexpr const char* profileStorageName = "kestrune-support";

  explicit SupportWebObject(QObject* parent = nullptr);
  ~SupportWebObject() override;

  void classBegin() override {}
  void componentComplete() override;

  QString state() const;
  int reloadToken() const;
  QString title() const;
  QString closeLabel() const;
  QString offlineMessage() const;
  QString retryLabel() const;
  QString loadingLabel() const;
  QUrl pageURL() const;
  QObject* profile() const { return profile_; }
  QObject* bridge() const;
  int refusedNavigationCount() const { return refusedNavigationCount_; }
  bool webEngineAvailable() const { return webEngineAvailable_; }
  QString unavailableMessage() const { return unavailableMessage_; }

  Q_INVOKABLE void startNetworkCheck();
  Q_INVOKABLE void cancelPendingWork();
  // The navigation rule; a refused navigation is only counted.
  Q_INVOKABLE bool isAllowedNavigation(const QUrl& url);
  // A main-frame load ended: `status` and `domain` are the web engine's
  // loading status and error domain.
  Q_INVOKABLE void loadingChanged(int status, int domain, int code);
  // The web view's process ended: the page is gone.
  Q_INVOKABLE void renderProcessTerminated();
  // Accepts a server certificate only when this profile's own authority
  // vouches for it; every other error is refused.
  Q_INVOKABLE void decideCertificate(QWebEngineCertificateError error);

  // A message body the page posted, as JSON text.
  void receiveScriptMessage(const QString& body);

 signals:
  void configured();
  void stateChanged();
  void refusedNavigationCountChanged();
  // The page reported an event: {type, appId | inquiryId, category | reason}.
  void pageEvent(const QVariantMap& event);

 private:
  void configure();
  QObject* sharedProfile();

  SupportContactConfig config_;
  bool webEngineAvailable_ = false;
  QString unavailableMessage_;
  std::unique_ptr<QtMainQueue> queue_;
  std::shared_ptr<SupportContactViewModel> viewModel_;
  std::optional<SupportWebNavigationPolicy> policy_;
  std::shared_ptr<const PinnedCertificateAuthority> pinnedAuthority_;
  QObject* profile_ = nullptr;
  QPointer<SupportScriptBridge> bridge_;
  QString pageURL_;
  int refusedNavigationCount_ = 0;
};

}  // namespace kestrune
