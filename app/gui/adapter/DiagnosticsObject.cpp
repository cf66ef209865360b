/*
 * Feeds a QML page with colours, pills, texts and enabled states read from the host model and its
 * Tailscale status, and passes the page's actions back to them. The object starts detached; once
 * QML has finished building it, it looks up the host on the engine and subscribes to the model and
 * the status. Any notification from either emits the single changed() signal, after which bindings
 * read the getters again. The getters cache nothing and give neutral values while no host is
 * attached. Callbacks that may run later hold weak references, so they do not depend on the page
 * or the host still being there.
 */
#include "app/gui/adapter/DiagnosticsObject.hpp"

#include <QClipboard>
#include <QDateTime>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QLocale>
#include <QProcess>
#include <QQmlEngine>
#include <QStandardPaths>
#include <QTimer>
#include <QUrl>

#include "app/gui/adapter/HostModelObject.hpp"
#include "core/direct/ConnectionEndpoint.hpp"
#include "host/model/DiagnosticsStyle.hpp"
#include "host/model/HostModel.hpp"
#include "host/model/HostStatusTexts.hpp"
#include "host/model/TailscaleCardState.hpp"
#include "host/reach/TailscaleStatus.hpp"

namespace kestrune {

namespace {

QString text(const std::string& value) {
  return QString::fromStdString(value);
}

QString endpointText(const core::ConnectionEndpoint& endpoint) {
  return text(endpoint.host) + QLatin1Char(':') + QString::number(endpoint.port);
}

// The desktop stand-in for opening the Tailscale app: its tray client, from
// the system's program folders only.
void openTailscaleClient(const std::function<void(bool)>& opened) {
  // Giving explicit folders makes Qt search those alone and not the PATH. The answer is given
  // before this function returns; true means the process was started, not that its window or icon
  // appeared.
  const auto program = QStandardPaths::findExecutable(
      QStringLiteral("tailscale"),
      {QStringLiteral("/usr/bin"), QStringLiteral("/usr/sbin"), QStringLiteral("/usr/local/bin")});
  opened(!program.isEmpty() && QProcess::startDetached(program, {QStringLiteral("systray")}));
}

}  // namespace

DiagnosticsObject::DiagnosticsObject(QObject* parent) : QObject(parent), appOpening_(openTailscaleClient) {}

DiagnosticsObject::~DiagnosticsObject() {
  // The observer captures this object, so it must be gone from the model before the page is. The
  // lock also fails, harmlessly, when attach() never took a host.
  if (auto observed = observedModel_.lock()) observed->removeObserver(observerToken_);
}

void DiagnosticsObject::componentComplete() {
  // A host attached by hand before QML completes takes precedence over the engine's.
  if (host_) return;
  // Without an engine, or when the property is unset or of another type, the object stays detached
  // and the getters keep their neutral values.
  if (auto* engine = qmlEngine(this))
    attach(qobject_cast<HostModelObject*>(engine->property("kestruneHost").value<QObject*>()));
}

void DiagnosticsObject::attach(HostModelObject* host) {
  // Only the first host counts: a second attach would overwrite the observer token and leave the
  // earlier observer registered.
  if (!host || host_) return;
  // Must be set before tailscale() is called below, since that reaches the status through host_.
  host_ = host;
  observerToken_ = host->model().addObserver([this](HostField) { emit changed(); });
  observedModel_ = host->model().weak_from_this();
  if (auto status = tailscale()) tailscaleSubscription_ = status->subscribe([this] { emit changed(); });
  // Bindings evaluated before this point read the detached values and need to read again.
  emit changed();
}

HostModel* DiagnosticsObject::model() const {
  // host_ is a QPointer and turns null when the host object is destroyed, so callers have to check
  // the result every time.
  return host_ ? &host_->model() : nullptr;
}

std::shared_ptr<TailscaleStatus> DiagnosticsObject::tailscale() const {
  auto* m = model();
  // The cast gives null when the model has no Tailscale component or has one of a different type.
  // What the component's base interface offers, such as the action message, is therefore read
  // through the model instead.
  return m ? std::dynamic_pointer_cast<TailscaleStatus>(m->tailscale()) : nullptr;
}

void DiagnosticsObject::setDark(bool value) {
  // Setting the same value emits nothing, which spares every binding on the shared signal a
  // needless evaluation.
  if (dark_ == value) return;
  dark_ = value;
  emit changed();
}

QColor DiagnosticsObject::colourOf(StudioColourRole role) const {
  const auto c = StudioColour::of(role, dark_);
  return QColor::fromRgbF(static_cast<float>(c.red), static_cast<float>(c.green), static_cast<float>(c.blue),
                          static_cast<float>(c.alpha));
}

QVariantMap DiagnosticsObject::localPill() const {
  auto* m = model();
  // An empty map stands for "no model yet"; the page then finds none of the keys.
  if (!m) return {};
  const auto pill =
      DiagnosticsStyle::localPill(HostStatusTexts::localPathStatus(HostStatusTexts::Facts::of(*m)));
  return {{QStringLiteral("title"), text(pill.title)},
          {QStringLiteral("colour"), colourOf(pill.colour)},
          {QStringLiteral("pulsing"), pill.pulsing}};
}

QColor DiagnosticsObject::mappingColour() const {
  auto* m = model();
  return colourOf(m ? DiagnosticsStyle::mappingColour(m->autoExternalStatus()) : StudioColourRole::secondary);
}

QVariantMap DiagnosticsObject::mappingPill() const {
  auto* m = model();
  if (!m) return {};
  const auto pill = DiagnosticsStyle::mappingPill(
      m->autoExternalStatus(), HostStatusTexts::autoMappingShortLabel(HostStatusTexts::Facts::of(*m)));
  return {{QStringLiteral("title"), text(pill.title)},
          {QStringLiteral("colour"), colourOf(pill.colour)},
          {QStringLiteral("pulsing"), pill.pulsing}};
}

// Reduces the mapping status to one of three words the page can compare. A missing model counts as
// "none".
QString DiagnosticsObject::mappingRow() const {
  auto* m = model();
  switch (m ? DiagnosticsStyle::mappingResultRow(m->autoExternalStatus())
            : DiagnosticsStyle::MappingResultRow::none) {
    case DiagnosticsStyle::MappingResultRow::mapped:
      return QStringLiteral("mapped");
    case DiagnosticsStyle::MappingResultRow::unavailable:
      return QStringLiteral("unavailable");
    case DiagnosticsStyle::MappingResultRow::none:
      break;
  }
  return QStringLiteral("none");
}

QString DiagnosticsObject::mappedEndpoint() const {
  auto* m = model();
  if (!m) return {};
  // get_if gives null unless the status currently holds a mapping, so the endpoint is empty in
  // every other state. mappingMessage() works the same way for the unavailable state, so at most
  // one of the two has text.
  const auto* mapped = std::get_if<DirectMappingStatus::Mapped>(&m->autoExternalStatus().value);
  return mapped ? endpointText(mapped->endpoint) : QString();
}

QString DiagnosticsObject::mappingMessage() const {
  auto* m = model();
  if (!m) return {};
  const auto* unavailable = std::get_if<DirectMappingStatus::Unavailable>(&m->autoExternalStatus().value);
  return unavailable ? text(unavailable->text) : QString();
}

QColor DiagnosticsObject::p2pColour() const {
  auto* m = model();
  return colourOf(
      m ? DiagnosticsStyle::p2pColour(m->listenerPhase(), m->p2pSignalingState(), m->natBehavior())
        : StudioColourRole::secondary);
}

// Returns a QVariant instead of a map so that "no pill" can be an invalid value, which QML sees as
// undefined.
QVariant DiagnosticsObject::natPill() const {
  auto* m = model();
  if (!m) return {};
  const auto pill =
      DiagnosticsStyle::natPill(HostStatusTexts::natBehaviorLabel(HostStatusTexts::Facts::of(*m)));
  if (!pill) return {};
  return QVariantMap{{QStringLiteral("title"), text(pill->title)},
                     {QStringLiteral("colour"), colourOf(pill->colour)},
                     {QStringLiteral("pulsing"), pill->pulsing}};
}

QString DiagnosticsObject::signalingURL() const {
  auto* m = model();
  const auto url = m ? m->signalingURL() : std::nullopt;
  return url ? text(*url) : QString();
}

QString DiagnosticsObject::externalStatus() const {
  auto* m = model();
  return m && m->externalStatus() ? text(*m->externalStatus()) : QString();
}

QString DiagnosticsObject::externalEndpoint() const {
  auto* m = model();
  return m && m->externalEndpoint() ? endpointText(*m->externalEndpoint()) : QString();
}

namespace {

// Gathers the inputs for the card's decisions from two sources: the status gives the state and the
// checking flag, the model gives the running action and the enabling flag. Either pointer may be
// null, and its flags are then false.
TailscaleCardState cardState(const HostModel* model, const TailscaleStatus* status) {
  TailscaleCardState card;
  // Without a Tailscale component there is nothing installed to read.
  card.state = status ? status->state().kind : TailscaleState::Kind::missingApp;
  card.isChecking = status && status->isChecking();
  card.isPerformingAction = model && model->tailscale() && model->tailscale()->isPerformingAction();
  card.isEnablingExternal = model && model->isEnablingExternal();
  return card;
}

}  // namespace

QString DiagnosticsObject::tailscaleStateText() const {
  const auto status = tailscale();
  const auto line = TailscaleCardState::stateText(cardState(model(), status.get()).state);
  return QString::fromUtf8(line.data(), static_cast<qsizetype>(line.size()));
}

QString DiagnosticsObject::tailscaleAddress() const {
  const auto status = tailscale();
  // The address is shown only in the ready state, even if the status holds one in another state.
  return status && status->state().kind == TailscaleState::Kind::ready ? text(status->state().address)
                                                                       : QString();
}

QString DiagnosticsObject::tailscaleCheckedAt() const {
  const auto status = tailscale();
  if (!status || !status->checkedAt()) return {};
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(status->checkedAt()->time_since_epoch()).count();
  // The time point is converted to the local time zone, and only the time of day is shown, in the
  // system locale's short form.
  return QLocale::system().toString(QDateTime::fromMSecsSinceEpoch(millis).time(), QLocale::ShortFormat);
}

QString DiagnosticsObject::tailscaleActionMessage() const {
  auto* m = model();
  if (!m || !m->tailscale()) return {};
  const auto message = m->tailscale()->actionMessage();
  return message ? text(*message) : QString();
}

bool DiagnosticsObject::applyAndWaitEnabled() const {
  // The card is built anew for each question, so the answer follows the current state. The
  // temporary shared_ptr lives until the end of the full expression, which keeps the raw pointer
  // valid throughout; the five getters below rely on the same.
  return cardState(model(), tailscale().get()).applyAndWaitEnabled();
}
bool DiagnosticsObject::refreshEnabled() const {
  return cardState(model(), tailscale().get()).refreshEnabled();
}
bool DiagnosticsObject::addressActionsEnabled() const {
  return cardState(model(), tailscale().get()).addressActionsEnabled();
}
bool DiagnosticsObject::showsCheckingIndicator() const {
  return cardState(model(), tailscale().get()).showsCheckingIndicator();
}
bool DiagnosticsObject::showsEnablingIndicator() const {
  return cardState(model(), tailscale().get()).showsEnablingIndicator();
}
bool DiagnosticsObject::showsAddressRow() const {
  return cardState(model(), tailscale().get()).showsAddressRow();
}

QString DiagnosticsObject::tailscaleGuideURL() const {
  // The macro has to expand to a string literal, as QStringLiteral accepts nothing else.
  return QStringLiteral(KESTRUNE_TAILSCALE_GUIDE_URL);
}

bool DiagnosticsObject::commitAddress(const QString& value) {
  auto* m = model();
  const auto address = value.toStdString();
  // Checked before the model is touched, so a refused address leaves the old one in place. False
  // also means that no model is attached.
  if (!m || !core::ConnectionEndpoint::isValidHost(address)) return false;
  m->setAddress(address);
  return true;
}

void DiagnosticsObject::commitExternalHost(const QString& value) {
  // The text goes to the model as typed, with no check here, unlike the local address; the port
  // below is handled alike.
  if (auto* m = model()) m->setExternalHost(value.toStdString());
}

void DiagnosticsObject::commitExternalPort(const QString& value) {
  if (auto* m = model()) m->setExternalPort(value.toStdString());
}

void DiagnosticsObject::saveManualExternalEndpoint() {
  if (auto* m = model()) m->saveManualExternalEndpoint();
}

bool DiagnosticsObject::writeClipboard(const QString& value) {
  auto* clipboard = QGuiApplication::clipboard();
  if (!clipboard) return false;
  // setText() reports no result, so success is judged by reading the text back. Clearing first
  // removes an earlier copy of the same text, which would otherwise match.
  clipboard->clear();
  clipboard->setText(value);
  return clipboard->text() == value;
}

bool DiagnosticsObject::copyLocalAddress() {
  auto* m = model();
  if (!m) return false;
  return writeClipboard(text(m->address()) + QLatin1Char(':') + QString::number(m->port()));
}

void DiagnosticsObject::enableExternalAccess() {
  if (auto* m = model()) m->enableExternalAccess();
}

void DiagnosticsObject::openTailscale() {
  if (!appOpening_) return;
  // The callback captures the host and not this page, because the answer may come after the page
  // has closed.
  QPointer<HostModelObject> host = host_;
  appOpening_([host](bool opened) {
    if (opened) return;
    // The answer may come from any thread; the notice is written on the main one.
    QTimer::singleShot(0, qApp, [host] {
      // Checked here and not when the answer arrives, since the host can be destroyed before the
      // queued call runs. A successful start leaves the action message as it was.
      if (host && host->model().tailscale())
        host->model().tailscale()->setActionMessage(std::string(TailscaleCardTexts::openFailed));
    });
  });
}

void DiagnosticsObject::refreshTailscale() {
  const auto status = tailscale();
  // A running flow reads the state itself.
  if (!status || status->isPerformingAction()) return;
  status->refresh();
}

void DiagnosticsObject::copyTailscaleAddress() {
  const auto status = tailscale();
  if (!status) return;
  // A callback holding the shared_ptr would keep the status alive for as long as the status itself
  // kept the callback; a weak reference avoids that cycle.
  std::weak_ptr<TailscaleStatus> weak = status;
  status->applyCurrentAddress([weak](const std::string& address) {
    // The "copied" notice is set only after the clipboard has confirmed the text. Returning false
    // tells the status that the address was not taken.
    if (!writeClipboard(text(address))) return false;
    if (auto self = weak.lock()) self->setActionMessage(std::string(TailscaleCardTexts::copied));
    return true;
  });
}

void DiagnosticsObject::applyTailscaleAddress() {
  const auto status = tailscale();
  if (!status) return;
  QPointer<HostModelObject> host = host_;
  std::weak_ptr<TailscaleStatus> weak = status;
  status->applyCurrentAddress([host, weak](const std::string& address) {
    // The host is tested first because it may be gone by the time the address is delivered. A
    // refusal by the model is passed on as false, with no message set here.
    if (!host || !host->model().applyExternalAddress(address)) return false;
    // Read after the address was applied, so the card repeats the model's status text as it stands
    // after that call.
    if (auto self = weak.lock()) self->setActionMessage(host->model().externalStatus());
    return true;
  });
}

void DiagnosticsObject::openTailscaleGuide() {
  QDesktopServices::openUrl(QUrl(tailscaleGuideURL()));
}

}  // namespace kestrune
