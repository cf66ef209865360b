/*
 * Switches the desktop between a Korean and an English input source and reports selection changes.
 * A toggle reads the current source, looks in the enabled ones for a target of the other language,
 * selects it and reads the state again. Observing registers a callback that passes the fresh state
 * to the change handler, and it has to stop before the object goes away.
 */
#include "host/input/InputSourceController.hpp"

#include <algorithm>

namespace kestrune {

namespace {

// The outer loop runs over the preferences, so their order wins over the order of the enabled
// sources. The result points into `sources` and is valid no longer than that vector.
const KeyboardInputSource* findPreferred(const std::vector<KeyboardInputSource>& sources,
                                         const std::vector<std::string>& preferred) {
  for (const auto& id : preferred) {
    const auto it = std::find_if(sources.begin(), sources.end(), [&](const auto& s) { return s.id == id; });
    if (it != sources.end()) return &*it;
  }
  return nullptr;
}

const KeyboardInputSource* findEnglish(const std::vector<KeyboardInputSource>& sources) {
  if (const auto* preferred = findPreferred(sources, InputSourceController::preferredEnglishIDs())) {
    return preferred;
  }
  // Without a preferred source, the first one that can type ASCII and is not Korean will do.
  const auto it = std::find_if(sources.begin(), sources.end(), [](const auto& s) {
    return !s.id.empty() && !InputSourceSnapshot::isKoreanID(s.id) && s.isASCIICapable;
  });
  return it == sources.end() ? nullptr : &*it;
}

const KeyboardInputSource* findKorean(const std::vector<KeyboardInputSource>& sources) {
  if (const auto* preferred = findPreferred(sources, InputSourceController::preferredKoreanIDs())) {
    return preferred;
  }
  const auto it = std::find_if(sources.begin(), sources.end(), [](const auto& s) {
    return !s.id.empty() && InputSourceSnapshot::isKoreanID(s.id);
  });
  return it == sources.end() ? nullptr : &*it;
}

}  // namespace

const std::vector<std::string>& InputSourceController::preferredEnglishIDs() {
  // IBus's and fcitx5's US engines, then the plain XKB layout.
  static const std::vector<std::string> ids{"xkb:us::eng", "keyboard-us", "us"};
  return ids;
}

const std::vector<std::string>& InputSourceController::preferredKoreanIDs() {
  // ibus-hangul and fcitx5-hangul, then the XKB Korean layouts.
  static const std::vector<std::string> ids{"hangul", "kr(kr104)", "kr"};
  return ids;
}

InputSourceController::InputSourceController(InputSourceSelecting& sources) : sources_(sources) {}

InputSourceController::~InputSourceController() {
  stopObserving();
}

std::optional<InputSourceSnapshot> InputSourceController::current() {
  auto id = sources_.currentSourceID();
  if (!id || id->empty()) return std::nullopt;
  return InputSourceSnapshot::of(std::move(*id));
}

std::optional<InputSourceSnapshot> InputSourceController::toggle() {
  const auto before = current();
  if (!before) return std::nullopt;
  const auto sources = sources_.enabledSources();
  // When the sources cannot be listed or none fits the other language, the unchanged state is
  // returned; an empty result is left for an unknown current source.
  if (!sources) return before;
  const KeyboardInputSource* target = before->isKorean ? findEnglish(*sources) : findKorean(*sources);
  if (!target) return before;
  sources_.select(target->id);
  // Read back rather than assumed, so the result shows what is selected now even if the selection
  // did not take effect.
  const auto after = current();
  return after ? after : before;
}

void InputSourceController::startObserving() {
  if (observing_) return;
  observing_ = true;
  // The sources call back on the main queue; the registration ends with
  // stopObserving, at the latest in the destructor, so `this` outlives it.
  sources_.observeSelection([this] {
    // The handler is looked up at the time of the call, so setOnChange may come before or after
    // startObserving. A change with no readable source ID is not reported.
    if (auto snapshot = current(); snapshot && onChange_) onChange_(*snapshot);
  });
}

void InputSourceController::stopObserving() {
  if (!observing_) return;
  observing_ = false;
  sources_.observeSelection({});
}

}  // namespace kestrune
