/*
 * Prepares and steers the support page's web view for QML. The first call to configure() reads the
 * engine's settings, then builds the navigation policy, the view model, the script bridge and,
 * where the web engine can run, the profile. Load results and renderer crashes are fed to the view
 * model, whose changes come back as stateChanged. Page messages travel from the injected script
 * through the bridge to receiveScriptMessage(), which emits them as pageEvent. Before
 * configuration the getters give neutral defaults and every navigation is refused.
 */
#include "app/gui/adapter/SupportWebObject.hpp"

#include "app/gui/adapter/SupportScriptBridge.hpp"
#include "app/gui/adapter/WebEngineAvailability.hpp"

#include <QFile>
#include <QLocale>
#include <QQmlEngine>
#include <QQuickWebEngineProfile>
#include <QSslCertificate>
#include <QSysInfo>
#include <QWebEngineLoadingInfo>
#include <QWebEngineScript>

#include "app/gui/QtMainQueue.hpp"
#include "host/support/PinnedCertificateAuthority.hpp"
#include "host/support/SupportContactEvent.hpp"
#include "host/system/BuildInfo.hpp"
#include "platform/procfs/RouteTableNetworkPath.hpp"

namespace kestrune {

namespace {

// The page posts the way it would to the other desktop's web view
// (window.webkit.messageHandlers.ombrelSupport.postMessage(body)); this shim
// gives it that one handler and sends each body, as bounded JSON text, over
// the web channel. Messages posted before the channel is up wait, a few at most.
constexpr const char* handlerShim = R"JS(
(function () {
  'use strict';
  if (!window.qt || !window.qt.webChannelTransport || typeof QWebChannel !== 'function') return;
  var maximumBytes = 16384;
  var bridge = null;
  var waiting = [];
  new QWebChannel(window.qt.webChannelTransport, function (channel) {
    bridge = channel.objects.ombrelSupport || null;
    if (bridge) waiting.forEach(function (text) { bridge.post(text); });
    waiting = [];
  });
  var handler = Object.freeze({
    postMessage: function (body) {
      var text;
      try { text = JSON.stringify(body); } catch (e) { return; }
      if (typeof text !== 'string' || text.length > maximumBytes) return;
      if (bridge) bridge.post(text);
      else if (waiting.length < 8) waiting.push(text);
    }
  });
  var handlers = Object.freeze({ ombrelSupport: handler });
  Object.defineProperty(window, 'webkit', { value: Object.freeze({ messageHandlers: handlers }) });
})();
)JS";

// A fixed answer for engines whose settings say whether the network is up.
class FixedNetworkPath final : public NetworkPathChecking {
 public:
  explicit FixedNetworkPath(bool up) : up_(up) {}
  bool hasUsablePath() override { return up_; }

 private:
  bool up_;
};

QString latin(std::string_view text) {
  // Decodes UTF-8 in spite of the function's name, so texts outside Latin script come through
  // intact.
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// Takes the host by the same allowedHost() rule that is applied to the live configuration, so both
// hosts given to the policy are comparable. An address without an allowed host gives an empty
// string.
std::string hostOf(const char* url) {
  SupportContactConfig config;
  config.baseURL = url;
  return config.allowedHost().value_or(std::string());
}

SupportWebNavigationPolicy::LoadResult::Domain domainOf(int domain) {
  using Domain = SupportWebNavigationPolicy::LoadResult::Domain;
  // The number arrives from QML as a plain int. HttpStatusCodeDomain has a value of its own, while
  // HttpErrorDomain and numbers not listed here end up as other.
  switch (static_cast<QWebEngineLoadingInfo::ErrorDomain>(domain)) {
    case QWebEngineLoadingInfo::NoErrorDomain:
      return Domain::none;
    case QWebEngineLoadingInfo::InternalErrorDomain:
      return Domain::internal;
    case QWebEngineLoadingInfo::ConnectionErrorDomain:
      return Domain::connection;
    case QWebEngineLoadingInfo::CertificateErrorDomain:
      return Domain::certificate;
    case QWebEngineLoadingInfo::HttpStatusCodeDomain:
      return Domain::http;
    case QWebEngineLoadingInfo::FtpErrorDomain:
      return Domain::ftp;
    case QWebEngineLoadingInfo::DnsErrorDomain:
      return Domain::dns;
    case QWebEngineLoadingInfo::HttpErrorDomain:
      break;
  }
  return Domain::other;
}

QVariantMap eventMap(const SupportContactEvent& event) {
  const auto q = [](const std::string& text) { return QString::fromStdString(text); };
  if (const auto* ready = std::get_if<SupportContactEvent::Ready>(&event.value))
    return {{QStringLiteral("type"), QStringLiteral("ready")}, {QStringLiteral("appId"), q(ready->appId)}};
  if (const auto* submitted = std::get_if<SupportContactEvent::Submitted>(&event.value))
    return {{QStringLiteral("type"), QStringLiteral("submitted")},
            {QStringLiteral("inquiryId"), q(submitted->inquiryId)},
            {QStringLiteral("category"), q(submitted->category)}};
  // By now only NetworkError is left. If the variant gains another alternative it needs a branch
  // above, as std::get throws on a mismatch.
  const auto& failed = std::get<SupportContactEvent::NetworkError>(event.value);
  return {{QStringLiteral("type"), QStringLiteral("networkError")},
          {QStringLiteral("reason"), q(failed.reason)}};
}

}  // namespace

// Only the queue is made here. The rest waits for configure(), which needs the QML engine this
// object belongs to.
SupportWebObject::SupportWebObject(QObject* parent)
    : QObject(parent), queue_(std::make_unique<QtMainQueue>()) {}

SupportWebObject::~SupportWebObject() {
  if (viewModel_) {
    // The callback captures this and the view model is shared, so it may outlive this object.
    // Clearing the callback before cancelling also means that the cancellation cannot emit a
    // signal during destruction.
    viewModel_->onChange = nullptr;
    viewModel_->cancelPendingWork();
  }
}

void SupportWebObject::componentComplete() {
  configure();
}

void SupportWebObject::configure() {
  // The view model doubles as the mark that configuration is done. componentComplete() and
  // startNetworkCheck() both come here, and whichever is second changes nothing, so engine
  // settings must be in place before the first.
  if (viewModel_) return;
  QVariantMap settings;
  // Without an engine or the property the map stays empty, and each setting below takes its
  // default.
  if (auto* engine = qmlEngine(this)) settings = engine->property(settingsKey).toMap();

  config_.appId = "kestrune";
  const auto version = hostVersion();
  if (!version.empty()) config_.appVersion = std::string(version);
  auto language = settings.value(QStringLiteral("lang")).toString();
  if (language.isEmpty()) {
    // The system lists its languages by preference and the first one is taken: "de-DE", "de" gives
    // "de-DE". The locale name serves only when the list is empty.
    const auto languages = QLocale::system().uiLanguages();
    language = languages.isEmpty() ? QLocale::system().name() : languages.front();
  }
  config_.lang = language.toStdString();
  const auto base = settings.value(QStringLiteral("baseURL")).toString();
  config_.baseURL = base.isEmpty() ? std::string(KESTRUNE_SUPPORT_URL) : base.toStdString();
  pageURL_ = QString::fromStdString(
      config_.pageURL(SupportContactConfig::runningSystemName(QSysInfo::kernelVersion().toStdString())));
  // The first host follows a replaced baseURL, the second stays with the address from the build.
  // Without that setting both are derived from the same address.
  policy_.emplace(config_.allowedHost(), hostOf(KESTRUNE_SUPPORT_URL), KESTRUNE_SUPPORT_CHALLENGE_HOST);

  const auto pem = settings.value(QStringLiteral("trustedCertificatePEM")).toString();
  // Without a certificate in the settings the authority stays null, and decideCertificate() then
  // rejects every error.
  if (!pem.isEmpty()) pinnedAuthority_ = PinnedCertificateAuthority::fromPEM(pem.toStdString());

  std::shared_ptr<NetworkPathChecking> network;
  // Tests for the key and not its value, because false is a real answer: it stands for a network
  // that is down, not for a missing setting.
  if (settings.contains(QStringLiteral("networkUp")))
    network = std::make_shared<FixedNetworkPath>(settings.value(QStringLiteral("networkUp")).toBool());
  else
    network = std::make_shared<RouteTableNetworkPath>();
  bool timeoutGiven = false;
  // A number above zero is used as it is, for example 2.5. Zero, a negative number or text that is
  // no number falls back to the default.
  const double timeout = settings.value(QStringLiteral("loadTimeoutSeconds")).toDouble(&timeoutGiven);
  viewModel_ = SupportContactViewModel::make(
      *queue_, std::move(network),
      timeoutGiven && timeout > 0 ? timeout : SupportContactViewModel::defaultLoadTimeoutSeconds);
  viewModel_->onChange = [this] { emit stateChanged(); };

  // The bridge is a child of this object, so the captured this stays valid for as long as the
  // bridge exists.
  bridge_ = new SupportScriptBridge([this](const QString& body) { receiveScriptMessage(body); }, this);
  auto facts = WebEngineAvailability::ofThisProcess();
  // Only true replaces the measured facts; false leaves them alone. The three values are given by
  // position and must follow the member order of the facts type.
  if (settings.value(QStringLiteral("runsAsRoot")).toBool()) facts = {true, false, true};
  webEngineAvailable_ = WebEngineAvailability::usable(facts);
  unavailableMessage_ = QString::fromUtf8(WebEngineAvailability::unusableNotice(facts));
  // The profile starts the engine: none where it cannot run.
  if (webEngineAvailable_) profile_ = sharedProfile();
  // Emitted last, when every getter has its final value. Both signals are needed, since texts,
  // address, profile and bridge are bound to configured, while state and reloadToken are bound to
  // stateChanged.
  emit configured();
  emit stateChanged();
}

QObject* SupportWebObject::sharedProfile() {
  auto* engine = qmlEngine(this);
  if (engine) {
    // A sheet opened later on the same engine gets the profile stored by the first one, with the
    // script already installed, so the steps below run once per engine.
    if (auto* existing = engine->property(profileKey).value<QObject*>()) return existing;
  }
  // One named, persistent profile per engine: the page's cookies and storage
  // outlive a sheet, and nothing of it mixes with any other web content.
  auto* profile = new QQuickWebEngineProfile(engine ? static_cast<QObject*>(engine) : this);
  profile->setStorageName(QString::fromLatin1(profileStorageName));
  profile->setOffTheRecord(false);
  QVariantMap settings;
  if (engine) settings = engine->property(settingsKey).toMap();
  const auto storage = settings.value(QStringLiteral("storagePath")).toString();
  // When no path is given, the web engine picks its own default locations for the named profile.
  if (!storage.isEmpty()) {
    profile->setPersistentStoragePath(storage + QStringLiteral("/storage"));
    profile->setCachePath(storage + QStringLiteral("/cache"));
  }
  // Each load asks the server again.
  profile->setHttpCacheType(QQuickWebEngineProfile::MemoryHttpCache);

  QString source;
  // This library defines QWebChannel and so has to come before the shim. If the resource cannot be
  // opened, the source holds the shim alone, which returns at its first check and leaves the page
  // without a handler.
  QFile channelScript(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
  if (channelScript.open(QIODevice::ReadOnly)) source = QString::fromUtf8(channelScript.readAll());
  source += QString::fromUtf8(handlerShim);
  QWebEngineScript script;
  script.setName(QStringLiteral("kestrune-support-handler"));
  script.setSourceCode(source);
  // At document creation the handler exists before the page's own scripts look for it. In the main
  // world it shares their window object; in an isolated world the page would not see
  // window.webkit.
  script.setInjectionPoint(QWebEngineScript::DocumentCreation);
  script.setWorldId(QWebEngineScript::MainWorld);
  // Frames embedded in the page do not get the handler.
  script.setRunsOnSubFrames(false);
  // The script collection is reached by name through Qt's meta-object system, so a wrong name or
  // argument type shows up only at run time, as the warning below. The profile is still kept and
  // returned in that case, and the page then loads without the handler.
  auto* scripts = profile->property("userScripts").value<QObject*>();
  if (!scripts || !QMetaObject::invokeMethod(scripts, "insert", Q_ARG(QWebEngineScript, script)))
    qWarning("support page: the message handler script could not be installed");
  if (engine) engine->setProperty(profileKey, QVariant::fromValue<QObject*>(profile));
  return profile;
}

QString SupportWebObject::state() const {
  // Before configuration the sheet gets the same name as the view model's checking state, so QML
  // needs no extra case.
  if (!viewModel_) return QStringLiteral("checkingNetwork");
  switch (viewModel_->state()) {
    case SupportContactViewModel::LoadState::checkingNetwork:
      return QStringLiteral("checkingNetwork");
    case SupportContactViewModel::LoadState::loading:
      return QStringLiteral("loading");
    case SupportContactViewModel::LoadState::ready:
      return QStringLiteral("ready");
    case SupportContactViewModel::LoadState::networkOffline:
      return QStringLiteral("networkOffline");
  }
  return QStringLiteral("checkingNetwork");
}

int SupportWebObject::reloadToken() const {
  // Keeps the low 31 bits so that the value fits a non-negative int: 0x80000001 would come out as
  // 1.
  return viewModel_ ? static_cast<int>(viewModel_->reloadToken() & 0x7fffffff) : 0;
}

QString SupportWebObject::title() const {
  return latin(SupportContactLocales::texts(config_.locale()).title);
}
QString SupportWebObject::closeLabel() const {
  return latin(SupportContactLocales::texts(config_.locale()).closeLabel);
}
QString SupportWebObject::offlineMessage() const {
  return latin(SupportContactLocales::texts(config_.locale()).offlineMessage);
}
QString SupportWebObject::retryLabel() const {
  return latin(SupportContactLocales::texts(config_.locale()).retryLabel);
}
QString SupportWebObject::loadingLabel() const {
  return latin(SupportContactLocales::texts(config_.locale()).loadingLabel);
}
QUrl SupportWebObject::pageURL() const {
  // Strict parsing makes a malformed address an invalid URL instead of a silently corrected one.
  return QUrl(pageURL_, QUrl::StrictMode);
}
QObject* SupportWebObject::bridge() const {
  return bridge_;
}

void SupportWebObject::startNetworkCheck() {
  // Guarantees a view model for the next line, even when QML calls this before
  // componentComplete().
  configure();
  viewModel_->startNetworkCheck();
}

void SupportWebObject::cancelPendingWork() {
  if (viewModel_) viewModel_->cancelPendingWork();
}

// Refuses when there is no policy yet, when the URL is invalid, or when the policy says no. The
// policy sees the fully encoded form, in which a space is "%20", so it judges one unambiguous
// spelling.
bool SupportWebObject::isAllowedNavigation(const QUrl& url) {
  const bool allowed =
      policy_ && url.isValid() && policy_->isAllowed(url.toString(QUrl::FullyEncoded).toStdString());
  if (!allowed) {
    ++refusedNavigationCount_;
    emit refusedNavigationCountChanged();
  }
  return allowed;
}

void SupportWebObject::loadingChanged(int status, int domain, int code) {
  if (!viewModel_) return;
  SupportWebNavigationPolicy::LoadResult result;
  switch (static_cast<QWebEngineLoadingInfo::LoadStatus>(status)) {
    case QWebEngineLoadingInfo::LoadStartedStatus:
      // A start is no result, so the view model is left as it is.
      return;
    case QWebEngineLoadingInfo::LoadStoppedStatus:
      result.ending = SupportWebNavigationPolicy::LoadResult::Ending::stopped;
      break;
    case QWebEngineLoadingInfo::LoadSucceededStatus:
      result.ending = SupportWebNavigationPolicy::LoadResult::Ending::finished;
      break;
    case QWebEngineLoadingInfo::LoadFailedStatus:
      result.ending = SupportWebNavigationPolicy::LoadResult::Ending::failed;
      break;
  }
  result.domain = domainOf(domain);
  result.code = code;
  // The ending alone does not decide: domain and code are passed along for every ending, and the
  // policy sorts the result into shown, failure or ignored. An ignored result leaves the current
  // state standing.
  switch (SupportWebNavigationPolicy::classify(result)) {
    case SupportWebNavigationPolicy::LoadOutcome::shown:
      return viewModel_->markFinished();
    case SupportWebNavigationPolicy::LoadOutcome::failure:
      return viewModel_->markNetworkFailure();
    case SupportWebNavigationPolicy::LoadOutcome::ignored:
      return;
  }
}

void SupportWebObject::renderProcessTerminated() {
  // Skips the classification, since there is no load result to judge, and puts the sheet in the
  // same state as a failed load.
  if (viewModel_) viewModel_->markNetworkFailure();
}

void SupportWebObject::decideCertificate(QWebEngineCertificateError error) {
  // An error the engine marks as not overridable is rejected even when a pinned authority is set.
  if (!pinnedAuthority_ || !error.isOverridable()) return error.rejectCertificate();
  std::vector<PinnedCertificateAuthority::Der> chain;
  for (const auto& certificate : error.certificateChain()) {
    const auto der = certificate.toDer();
    chain.emplace_back(der.begin(), der.end());
  }
  // The host comes from the URL that raised the error, so the chain is checked for the server
  // actually asked for. Accepting works on this by-value parameter because copies of the error
  // share one decision.
  if (pinnedAuthority_->verifies(chain, error.url().host().toStdString()))
    error.acceptCertificate();
  else
    error.rejectCertificate();
}

// The size is counted in UTF-16 units, and each takes at least one byte in UTF-8, so a body
// refused here would exceed the byte limit after conversion as well.
void SupportWebObject::receiveScriptMessage(const QString& body) {
  // Bounded before it is converted or parsed.
  if (static_cast<std::size_t>(body.size()) > SupportContactEvent::maximumMessageBytes) return;
  const auto event =
      SupportContactEvent::fromScriptMessage(SupportContactEvent::handlerName, body.toUtf8().toStdString());
  // A body that does not parse into a known event is dropped without a signal.
  if (event) emit pageEvent(eventMap(*event));
}

}  // namespace kestrune
