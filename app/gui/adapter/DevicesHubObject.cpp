/*
 * Turns the host model's device state into the texts, cards and permission row of a page. The
 * getters compute their value from the model at each read and keep no copy; only the card list
 * holds rows between changes. A model observer ties the two together: when a relevant field
 * changes it first brings the card list up to date, then emits one signal shared by the changing
 * properties. Removal requests go the other way, to the model, and do not touch the card list
 * directly.
 */
#include "app/gui/adapter/DevicesHubObject.hpp"

#include "host/model/DevicesHubState.hpp"
#include "host/model/HostModel.hpp"
#include "host/model/HostStatusTexts.hpp"

namespace kestrune {

namespace {

QString text(std::string_view value) {
  // A string_view need not end in a zero byte, so the length is passed explicitly.
  return QString::fromUtf8(value.data(), static_cast<qsizetype>(value.size()));
}

QString toneName(HostPathStatus::Tone tone) {
  switch (tone) {
    case HostPathStatus::Tone::idle:
      return QStringLiteral("idle");
    case HostPathStatus::Tone::pending:
      return QStringLiteral("pending");
    case HostPathStatus::Tone::attention:
      return QStringLiteral("attention");
    case HostPathStatus::Tone::active:
      return QStringLiteral("active");
  }
  // Reached only for a value outside the listed tones.
  return QStringLiteral("idle");
}

}  // namespace

DevicesHubObject::DevicesHubObject(std::shared_ptr<HostModel> model, QObject* parent)
    : QObject(parent), model_(std::move(model)) {
  // Fills the rows before any change is reported, so the list is complete as soon as the object
  // exists.
  cardList_.update(cards());
  // The observer captures this object, so the token must be kept and given back in the destructor.
  // Holding the model by shared_ptr keeps it alive until then.
  token_ = model_->addObserver([this](HostField field) {
    switch (field) {
      case HostField::devices:
      case HostField::isServing:
      case HostField::hostName:
      case HostField::activeName:
      case HostField::activeDeviceID:
      case HostField::pendingName:
      case HostField::screenProbeState:
      case HostField::screenAllowed:
      case HostField::controlAllowed:
      case HostField::allowControl:
        // The rows are updated before the signal, so a handler of changed() already finds the new
        // cards in the list. A field that a getter here starts to depend on has to be added to
        // these cases, or its property will go stale.
        cardList_.update(cards());
        emit changed();
        break;
      default:
        break;
    }
  });
}

DevicesHubObject::~DevicesHubObject() {
  model_->removeObserver(token_);
}

// The keys here are the ones DeviceCardList looks up by role, so a renamed key would leave that
// role empty. A missing subtitle becomes a null string, so the key is present in every card.
QVariantList DevicesHubObject::cards() const {
  QVariantList list;
  for (const auto& device : model_->devices()) {
    const auto card = DevicesHubState::card(device, model_->activeDeviceID());
    list.push_back(QVariantMap{{QStringLiteral("id"), text(device.id.uuidString())},
                               {QStringLiteral("title"), text(card.title)},
                               {QStringLiteral("subtitle"), card.subtitle ? text(*card.subtitle) : QString()},
                               {QStringLiteral("symbol"), text(card.symbol)},
                               {QStringLiteral("inSession"), card.inSession},
                               {QStringLiteral("registeredAt"), text(card.registeredAt)},
                               {QStringLiteral("lastConnectedAt"), text(card.lastConnectedAt)}});
  }
  return list;
}

QString DevicesHubObject::headerSubtitle() const {
  return text(DevicesHubState::headerSubtitle(model_->hostName(), model_->isServing()));
}
QString DevicesHubObject::powerButtonTitle() const {
  return text(DevicesHubState::powerButtonTitle(model_->isServing()));
}
QString DevicesHubObject::powerButtonHelp() const {
  return text(DevicesHubState::powerButtonHelp(model_->isServing()));
}
QString DevicesHubObject::addDeviceHelp() const {
  return text(DevicesHubState::addDeviceHelp(model_->isServing()));
}
QString DevicesHubObject::emptyHint() const {
  return text(DevicesHubState::emptyHint(model_->isServing()));
}
QString DevicesHubObject::trustedDevicesTitle() const {
  return text(DevicesHubState::trustedDevicesTitle(model_->devices().size()));
}
QString DevicesHubObject::sessionBannerTitle() const {
  // With no active name the title is still built, from an empty name; the approval banner below
  // does the same for the pending name.
  return text(DevicesHubState::sessionBannerTitle(model_->activeName().value_or(std::string())));
}
QString DevicesHubObject::approvalBannerTitle() const {
  return text(DevicesHubState::approvalBannerTitle(model_->pendingName().value_or(std::string())));
}

QVariantMap DevicesHubObject::permissionRow() const {
  // One set of facts feeds both the readiness and the status text, so the two describe the same
  // state.
  const auto facts = HostStatusTexts::Facts::of(*model_);
  const auto row =
      DevicesHubState::permissionRow(model_->screenProbeState(), HostStatusTexts::permissionsReady(facts),
                                     HostStatusTexts::permissionStatusText(facts));
  return {{QStringLiteral("title"), text(row.title)},
          {QStringLiteral("detail"), text(row.detail)},
          {QStringLiteral("tone"), toneName(row.tone)}};
}

QString DevicesHubObject::removalMessage(const QString& id) const {
  for (const auto& device : model_->devices()) {
    // Compares against the same text form that cards() hands out as "id", so the match is exact,
    // including letter case.
    if (text(device.id.uuidString()) == id) return text(DevicesHubState::removalMessage(device));
  }
  return {};
}

void DevicesHubObject::removeDevice(const QString& id) {
  const auto uuid = core::Uuid::parse(id.toStdString());
  // Text that does not parse as an identifier is ignored. The card's row goes when the observer
  // reports the change of devices.
  if (uuid) model_->removeDevice(*uuid);
}

}  // namespace kestrune
