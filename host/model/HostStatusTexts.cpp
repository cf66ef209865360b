/*
 * Turns a snapshot of the model into the exact texts and tones the windows show. Facts::of copies
 * what is needed, and the status helpers then work on that copy alone, without touching the model
 * or keeping state. Most of them are chains of tests where the first match wins, so the order of
 * the tests is the priority of the messages. dependencies() tells observers which model fields to
 * watch for a derived value, so its lists have to be kept in step with the helpers.
 */
#include "host/model/HostStatusTexts.hpp"

#include <algorithm>
#include <ctime>
#include <vector>

#include "core/base/ThisComputerWords.hpp"
#include "core/direct/ConnectionEndpoint.hpp"
#include "host/model/HostModel.hpp"
#include "host/system/BuildInfo.hpp"

namespace kestrune::HostStatusTexts {

namespace {

using Phase = TrustedListener::Phase;
using Tone = HostPathStatus::Tone;

// The status types wrap a std::variant in a member called value; this asks which alternative it
// holds now, ignoring any data inside.
template <class Case, class Variant>
bool holds(const Variant& variant) {
  return std::holds_alternative<Case>(variant.value);
}

// Only the bytes A to Z change, by adding 32 ('P', 80, becomes 'p', 112). The bytes of UTF-8
// Korean text lie outside that range and pass through untouched, whatever the locale.
std::string asciiLower(std::string_view text) {
  std::string lowered(text);
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return lowered;
}

// Latin names are searched in the lowered copy, Korean ones in the original since they have no
// case. "iPad13,4" becomes "ipad13,4" and matches the first test. A text naming both kinds of
// device counts as an iPad, because that is looked for first.
std::optional<std::string> symbolFor(std::string_view text) {
  const auto lowered = asciiLower(text);
  if (lowered.find("ipad") != std::string::npos) return "ipad.landscape";
  if (text.find("아이패드") != std::string_view::npos) return "ipad.landscape";
  if (lowered.find("iphone") != std::string::npos) return "iphone";
  if (text.find("아이폰") != std::string_view::npos) return "iphone";
  return std::nullopt;
}

}  // namespace

// The values are copied, so a later change in the model does not show in an existing Facts; take a
// new one for each reading. The device list and the signaling URL are reduced to whether there are
// any.
Facts Facts::of(const HostModel& model) {
  Facts facts;
  facts.isServing = model.isServing();
  facts.hasDevices = !model.devices().empty();
  facts.listenerPhase = model.listenerPhase();
  facts.activeRoute = model.activeRoute();
  facts.address = model.address();
  facts.autoExternalEnabled = model.autoExternalEnabled();
  facts.autoExternalStatus = model.autoExternalStatus();
  facts.p2pSignalingState = model.p2pSignalingState();
  facts.natBehavior = model.natBehavior();
  facts.screenAllowed = model.screenAllowed();
  facts.controlAllowed = model.controlAllowed();
  facts.allowControl = model.allowControl();
  facts.screenProbeState = model.screenProbeState();
  facts.allowSystemAudio = model.allowSystemAudio();
  facts.activeVideoCodec = model.activeVideoCodec();
  facts.activeAudioCodec = model.activeAudioCodec();
  facts.streamSize = model.streamSize();
  facts.hasSignalingURL = model.signalingURL().has_value();
  return facts;
}

HostPathStatus localPathStatus(const Facts& f) {
  // Tested before isServing, so a port that could not be opened is reported even when serving
  // reads as off.
  if (f.listenerPhase == Phase::failed) {
    return {"수신 실패", "연결 포트를 열지 못했어요. 포트 사용 여부를 확인해 주세요.", Tone::attention};
  }
  if (!f.isServing) return {"꺼짐", "접속을 허용하면 신뢰한 기기의 연결을 기다립니다.", Tone::idle};
  // An authenticated local connection is stronger evidence than the device list, the listener
  // phase or the address, so it is tested ahead of them.
  if (f.activeRoute == core::ConnectionRoute::local) {
    return {"연결 중", "같은 네트워크에서 기기 인증을 마쳤어요.", Tone::active};
  }
  if (!f.hasDevices) {
    return {"등록 전", "먼저 새 기기를 추가해 주세요. 등록한 기기만 접속할 수 있어요.", Tone::pending};
  }
  if (f.listenerPhase == Phase::ready) {
    // A ready listener is not enough: without a valid host address the owner is sent to check it
    // instead of being told that all is waiting.
    if (core::ConnectionEndpoint::isValidHost(f.address)) {
      return {"대기 중", "등록한 기기의 연결을 기다리고 있어요.", Tone::pending};
    }
    return {"주소 확인", core::thisComputerText<"연결 진단에서 {thisComputer}의 로컬 주소를 확인해 주세요.">,
            Tone::attention};
  }
  if (f.listenerPhase == Phase::waiting) {
    return {"네트워크 대기", core::thisComputerText<"{computer}의 네트워크 연결을 확인해 주세요.">,
            Tone::attention};
  }
  // Any other phase while serving, such as stopped, reads as a port still being opened.
  return {"준비 중", "등록한 기기의 접속을 받을 포트를 여는 중이에요.", Tone::pending};
}

// Only an active P2P or external route counts as connected here. Everything else, even a mapped
// port, keeps the unchecked title, since a mapping does not prove that a device can get in from
// outside.
HostPathStatus externalPathStatus(const Facts& f) {
  static constexpr const char* unchecked = "미확인";
  if (!f.isServing) {
    return {unchecked, "접속을 허용한 뒤 외부 네트워크에서 직접 연결해 보세요.", Tone::idle};
  }
  static constexpr const char* connectedDetail =
      "기기 인증을 마쳤어요. 사용 중인 네트워크는 기기에서 확인해 주세요.";
  if (f.activeRoute == core::ConnectionRoute::p2p) return {"P2P 연결 중", connectedDetail, Tone::active};
  if (f.activeRoute == core::ConnectionRoute::external) return {"TCP 연결 중", connectedDetail, Tone::active};
  // A local route falls through to here, as it says nothing about reaching the computer from
  // another network.
  if (!f.hasDevices) return {unchecked, "기기를 등록한 뒤 다른 네트워크에서 연결해 보세요.", Tone::idle};
  if (f.listenerPhase != Phase::ready) {
    return {unchecked, core::thisComputerText<"{computer}에서 연결 대기를 시작한 뒤에 확인할 수 있어요.">,
            Tone::idle};
  }
  // With automatic mapping off, neither the mapping status nor the P2P state below is looked at.
  if (!f.autoExternalEnabled) {
    return {unchecked, "자동 포트 매핑이 꺼져 있어요. 외부망에서 직접 연결을 확인하세요.", Tone::idle};
  }
  const auto& mapping = f.autoExternalStatus;
  if (holds<DirectMappingStatus::Mapped>(mapping)) {
    return {unchecked, "포트를 매핑했어요. 외부망에서 직접 연결을 확인하세요.", Tone::idle};
  }
  if (holds<DirectMappingStatus::Checking>(mapping)) {
    return {"매핑 확인 중", "공유기가 포트 매핑을 지원하는지 확인하고 있어요.", Tone::pending};
  }
  if (holds<DirectMappingStatus::Unavailable>(mapping)) {
    return {unchecked, "자동 매핑을 사용할 수 없어요. 연결 진단에서 다른 경로를 확인하세요.",
            Tone::attention};
  }
  // Reached only when the mapping is neither mapped, checking nor unavailable, so those messages
  // come before the P2P one.
  if (holds<P2PSignalingState::Listening>(f.p2pSignalingState)) {
    return {unchecked, "P2P 요청 대기 중이에요. 외부망에서 직접 연결을 확인하세요.", Tone::idle};
  }
  return {unchecked, "외부 네트워크에서 실제 연결을 확인해 주세요.", Tone::idle};
}

// The probe's state comes first, because while it is checking or needs a relaunch the permission
// flags do not settle the matter. After that the text names what is missing, and input control
// matters only if the owner allows control.
std::string permissionStatusText(const Facts& f) {
  using Kind = ScreenCaptureProbeState::Kind;
  if (f.screenProbeState.kind == Kind::relaunchRequired) return f.screenProbeState.message;
  if (f.screenProbeState.kind == Kind::checking) return "화면을 기록할 수 있는지 확인하고 있어요.";
  // Nothing is granted per application here: the texts say whether the
  // desktop offers what the host needs, not what the owner should allow.
  if (!f.screenAllowed && f.allowControl && !f.controlAllowed) {
    return core::thisComputerText<"{thisComputer}에서 {screenCapture}와 {inputControl}를 쓸 수 있어야 해요.">;
  }
  if (!f.screenAllowed)
    return core::thisComputerText<"{computer} 화면을 공유하려면 {screenCapture}를 쓸 수 있어야 해요.">;
  if (!f.allowControl)
    return core::thisComputerText<"{screenCapture}를 쓸 수 있어요. 원격 조작은 꺼져 있어요.">;
  if (f.controlAllowed) return core::thisComputerText<"{screenCapture}와 {inputControl}를 쓸 수 있어요.">;
  // What is left is one case: the screen is available, control is wanted, but input control is not
  // available.
  return core::thisComputerText<"원격으로 조작하려면 {inputControl}를 쓸 수 있어야 해요.">;
}

// Input control is required only when the owner allows control: screen allowed, allowControl false
// and controlAllowed false is still ready. A probe that is checking or needs a relaunch makes it
// false regardless.
bool permissionsReady(const Facts& f) {
  using Kind = ScreenCaptureProbeState::Kind;
  const auto kind = f.screenProbeState.kind;
  return f.screenAllowed && (!f.allowControl || f.controlAllowed) && kind != Kind::checking &&
         kind != Kind::relaunchRequired;
}

// What the mapping reports wins over the settings. Only when it reports none of the three states
// does the label explain why nothing has started: switched off, then not serving, then waiting for
// the port or for a first device.
std::string externalMappingLabel(const Facts& f) {
  const auto& mapping = f.autoExternalStatus;
  if (holds<DirectMappingStatus::Mapped>(mapping)) return "매핑됨 · 외부망 확인 필요";
  if (holds<DirectMappingStatus::Unavailable>(mapping)) return "미지원 또는 이중 공유기 환경";
  if (holds<DirectMappingStatus::Checking>(mapping)) return "NAT-PMP · UPnP 확인 중…";
  if (!f.autoExternalEnabled) return "꺼짐";
  if (!f.isServing) return "접속 허용 시 시작";
  if (f.hasDevices) return "포트 준비 중";
  return "기기 등록 후 시작";
}

std::string autoMappingShortLabel(const Facts& f) {
  const auto& mapping = f.autoExternalStatus;
  if (holds<DirectMappingStatus::Mapped>(mapping)) return "매핑됨";
  if (holds<DirectMappingStatus::Unavailable>(mapping)) return "미지원";
  if (holds<DirectMappingStatus::Checking>(mapping)) return "확인 중";
  // The short form does not say what it waits for, so serving and devices are not read and are
  // absent from shortMappingDeps.
  return f.autoExternalEnabled ? "대기" : "꺼짐";
}

// The signaling state speaks first, with the count or text it carries: a deviceCount of 2 gives
// "등록된 기기 2대 대기 중". Otherwise the label gives the first thing that holds signaling back.
std::string signalingStatusLabel(const Facts& f) {
  if (const auto* listening = std::get_if<P2PSignalingState::Listening>(&f.p2pSignalingState.value)) {
    return "등록된 기기 " + std::to_string(listening->deviceCount) + "대 대기 중";
  }
  if (const auto* unavailable = std::get_if<P2PSignalingState::Unavailable>(&f.p2pSignalingState.value)) {
    return unavailable->text;
  }
  if (!f.hasSignalingURL) return "시그널링 미설정";
  if (f.isServing) return "기기 등록 후 대기";
  return "접속 허용 꺼짐";
}

// The NAT behavior is shown only while signaling listens; at other times there is no label at all.
// The two booleans are warning, then favourable, and an unknown NAT sets neither.
std::optional<NATBehaviorLabel> natBehaviorLabel(const Facts& f) {
  if (!holds<P2PSignalingState::Listening>(f.p2pSignalingState)) return std::nullopt;
  switch (f.natBehavior) {
    case NATMappingBehavior::unknown:
      return NATBehaviorLabel{"STUN 확인 중", false, false};
    case NATMappingBehavior::endpointIndependent:
      return NATBehaviorLabel{"P2P 적합 NAT", false, true};
    case NATMappingBehavior::symmetric:
      return NATBehaviorLabel{"대칭 NAT", true, false};
  }
  return std::nullopt;
}

// Parts appear in a fixed order and absent ones leave no gap. HEVC with size "1920x1080", the P2P
// route and AAC-ELD sound gives "HEVC · 1920x1080 · P2P UDP · AAC-ELD"; without a route or system
// audio it is "HEVC · 1920x1080".
std::string sessionSummary(const Facts& f) {
  std::vector<std::string> parts;
  switch (f.activeVideoCodec) {
    case core::VideoCodec::h264:
      parts.emplace_back("H.264");
      break;
    case core::VideoCodec::hevc:
      parts.emplace_back("HEVC");
      break;
    case core::VideoCodec::hevc444:
      parts.emplace_back("HEVC High-Chroma");
      break;
  }
  if (!f.streamSize.empty()) parts.push_back(f.streamSize);
  if (f.activeRoute) {
    switch (*f.activeRoute) {
      case core::ConnectionRoute::local:
        parts.emplace_back("로컬 LAN");
        break;
      case core::ConnectionRoute::external:
        parts.emplace_back("TCP");
        break;
      case core::ConnectionRoute::p2p:
        parts.emplace_back("P2P UDP");
        break;
    }
  }
  if (f.allowSystemAudio)
    parts.emplace_back(f.activeAudioCodec == core::AudioCodec::aacELD ? "AAC-ELD" : "PCM16");
  std::string joined;
  for (const auto& part : parts) {
    // The separator goes in only once something is there, so none leads or trails.
    if (!joined.empty()) joined += " · ";
    joined += part;
  }
  return joined;
}

// The secondary name is consulted only if the primary matches nothing: "iPhone15,2" with a
// secondary "iPad" stays "iphone". If neither matches, the symbol for both devices is used.
std::string deviceSymbolName(std::string_view primary, std::optional<std::string_view> secondary) {
  if (auto symbol = symbolFor(primary)) return *symbol;
  if (secondary) {
    if (auto symbol = symbolFor(*secondary)) return *symbol;
  }
  return "ipad.and.iphone";
}

std::string formattedTimestamp(std::chrono::system_clock::time_point date) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(date);
  std::tm local{};
  // localtime_r fills the caller's own struct, so no buffer is shared with other threads.
  localtime_r(&seconds, &local);
  char text[32];
  // A four-digit year gives 19 characters, well within the 32 bytes. The returned length leaves
  // out the terminating zero.
  const auto length = std::strftime(text, sizeof text, "%Y.%m.%d %H:%M:%S", &local);
  return std::string(text, length);
}

std::string currentAppVersion() {
  const auto version = hostVersion();
  // A build without a version still gets a text to show.
  return version.empty() ? std::string("1.0.0") : std::string(version);
}

std::string_view downloadPageURL() {
  return "https://kestrune.app/#download";
}

namespace {

using F = HostField;
// These arrays have static storage, so the spans dependencies() hands out stay valid. F::devices
// stands behind hasDevices, which is computed from the device list.
constexpr std::array<F, 5> localDeps = {F::listenerPhase, F::isServing, F::activeRoute, F::devices,
                                        F::address};
constexpr std::array<F, 7> externalDeps = {F::isServing,        F::activeRoute,         F::devices,
                                           F::listenerPhase,    F::autoExternalEnabled, F::autoExternalStatus,
                                           F::p2pSignalingState};
// One list serves both the permission text and permissionsReady, as they read the same four
// fields.
constexpr std::array<F, 4> permissionDeps = {F::screenProbeState, F::screenAllowed, F::allowControl,
                                             F::controlAllowed};
constexpr std::array<F, 4> mappingDeps = {F::autoExternalStatus, F::autoExternalEnabled, F::isServing,
                                          F::devices};
constexpr std::array<F, 2> shortMappingDeps = {F::autoExternalStatus, F::autoExternalEnabled};
constexpr std::array<F, 2> signalingDeps = {F::p2pSignalingState, F::isServing};
constexpr std::array<F, 2> natDeps = {F::p2pSignalingState, F::natBehavior};
constexpr std::array<F, 5> summaryDeps = {F::activeVideoCodec, F::streamSize, F::activeRoute,
                                          F::allowSystemAudio, F::activeAudioCodec};
// The fields in this list and the next have no counterpart in Facts, so the values that depend on
// them are not computed by the helpers above.
constexpr std::array<F, 1> sessionDeps = {F::active};
constexpr std::array<F, 2> updateDeps = {F::updateState, F::updateDownloadState};

}  // namespace

// The span only points at a list and owns nothing. A new Derived value needs its own case here, or
// it would get the empty span below and no field would be watched for it.
std::span<const HostField> dependencies(Derived value) {
  switch (value) {
    case Derived::localPathStatus:
      return localDeps;
    case Derived::externalPathStatus:
      return externalDeps;
    case Derived::permissionStatusText:
    case Derived::permissionsReady:
      return permissionDeps;
    case Derived::externalMappingLabel:
      return mappingDeps;
    case Derived::autoMappingShortLabel:
      return shortMappingDeps;
    case Derived::signalingStatusLabel:
      return signalingDeps;
    case Derived::natBehaviorLabel:
      return natDeps;
    case Derived::sessionSummary:
      return summaryDeps;
    case Derived::hasActiveSession:
      return sessionDeps;
    case Derived::hasUpdateToShow:
      return updateDeps;
  }
  return {};
}

}  // namespace kestrune::HostStatusTexts
