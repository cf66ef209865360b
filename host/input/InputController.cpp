/*
 * Turns each remote input into desktop mouse, scroll, key or text events, and tracks what it has
 * pressed so that it can be let go. An input passes a chain of checks first: same display and
 * generation as before, current generation, posting permitted, display active, usable bounds. It
 * then goes to the handler for its kind, which drops bad values without an error. The held keys,
 * the left button flag and the last point are shared by the handlers and releaseAll, which posts
 * the matching releases.
 */
#include "host/input/InputController.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "core/input/KeyboardMapping.hpp"
#include "host/input/TextChunking.hpp"

namespace kestrune {

namespace {

using core::InputKind;
using core::RemoteInput;

// cos(pi/2) in doubles is about 6e-17 rather than 0, so an upright pen would report a trace of
// tilt without this threshold.
constexpr double tiltEpsilon = 1e-9;

bool isFinite(const std::optional<double>& value) {
  return value && std::isfinite(*value);
}

double cleanTilt(double value) {
  if (!std::isfinite(value) || std::fabs(value) < tiltEpsilon) return 0;
  return std::clamp(value, -1.0, 1.0);
}

// Nearest integer with halves away from zero, bounded to the scroll range.
std::int32_t scrollStep(double delta) {
  const double rounded = std::round(delta);
  // Clamping has to come before the cast, since converting a double outside the int32 range is
  // undefined. A delta of 2.5 gives 3 and one of 250 gives 100.
  return static_cast<std::int32_t>(std::clamp(rounded, -static_cast<double>(InputController::maxScrollDelta),
                                              static_cast<double>(InputController::maxScrollDelta)));
}

}  // namespace

InputController::InputController(InputEventPosting& poster, DisplayBoundsProviding& displays)
    : poster_(poster), displays_(displays) {}

void InputController::handle(const RemoteInput& input, std::uint32_t displayID, std::uint32_t generation) {
  // Runs before the checks below, so a change of display or generation lets go of held input even
  // when this input is then dropped. On the first call both fields are empty and compare unequal,
  // which leads to a release with nothing held.
  if (activeDisplayID_ != displayID || activeGeneration_ != generation) {
    releaseAll();
    activeDisplayID_ = displayID;
    activeGeneration_ = generation;
  }
  // An input stamped with another generation was meant for a different stream, and its coordinates
  // may not fit this one.
  if (input.generation != generation) return;
  if (!poster_.isPermitted()) return;
  if (!displays_.isActive(displayID)) return;
  mouseModifiers_ = input.modifiers;

  const auto bounds = displays_.bounds(displayID);
  // These checks stop keys, scrolls, text and releaseAll inputs too, not just pointer ones. NaN
  // needs the isfinite tests because it would pass `<= 0` as false.
  if (!bounds || !std::isfinite(bounds->x) || !std::isfinite(bounds->y) || !std::isfinite(bounds->width) ||
      !std::isfinite(bounds->height) || bounds->width <= 0 || bounds->height <= 0) {
    return;
  }
  const StylusSample stylus = stylusSample(input);

  switch (input.kind) {
    case InputKind::move:
    case InputKind::leftDown:
    case InputKind::leftUp:
    case InputKind::rightClick:
      handlePointer(input, *bounds, stylus);
      break;
    case InputKind::scroll:
      handleScroll(input);
      break;
    case InputKind::key:
      handleKey(input);
      break;
    case InputKind::text:
      handleText(input);
      break;
    case InputKind::releaseAll:
      releaseAll();
      break;
  }
}

std::uint64_t InputController::eventFlags(std::optional<std::uint64_t> modifiers) const {
  return modifiers.value_or(0) & core::KeyboardMapping::ModifierFlag::mask;
}

// Besides building the fields for the event, this records them for lastTabletFields(). Input
// without a stylus leaves the earlier record in place.
std::optional<TabletFields> InputController::tabletFields(const StylusSample& stylus, double pressure) {
  if (stylus.state == StylusSample::State::none) return std::nullopt;
  TabletFields fields{pressure, stylus.tiltX, stylus.tiltY};
  lastTabletFields_ = fields;
  return fields;
}

void InputController::handlePointer(const RemoteInput& input, const DisplayBounds& bounds,
                                    const StylusSample& stylus) {
  // Coordinates are fractions of the display from 0 to 1. On a display 1920 wide at x origin 0,
  // 0.5 maps to 960 and 1.0 to 1919.
  if (!isFinite(input.x) || !isFinite(input.y)) return;
  const double x = *input.x;
  const double y = *input.y;
  if (x < 0 || x > 1 || y < 0 || y > 1) return;

  // 1.0 lands on the last column or row, not one past the display's edge.
  const GlobalPoint point{bounds.x + std::min(bounds.width - 1, x * bounds.width),
                          bounds.y + std::min(bounds.height - 1, y * bounds.height)};
  // Stored before the kind is looked at, so even a press or release ignored below moves the point
  // where releaseAll would let go of the button.
  lastPoint_ = point;
  const std::uint64_t flags = eventFlags(mouseModifiers_);
  const bool hover = stylus.state == StylusSample::State::hover;

  switch (input.kind) {
    case InputKind::move:
      // A hovering pen posts a plain move with zero pressure even while the left button is held;
      // other moves become drags in that state.
      if (hover) {
        poster_.postMouse(MouseEventType::moved, point, flags, tabletFields(stylus, 0));
      } else {
        poster_.postMouse(leftHeld_ ? MouseEventType::leftDragged : MouseEventType::moved, point, flags,
                          tabletFields(stylus, stylus.pressure));
      }
      break;
    case InputKind::leftDown:
      // A second press while the button is held is dropped, which keeps presses and releases
      // paired.
      if (hover || leftHeld_) return;
      poster_.postMouse(MouseEventType::leftDown, point, flags, tabletFields(stylus, stylus.pressure));
      leftHeld_ = true;
      break;
    case InputKind::leftUp:
      // A release with no press on record is dropped, for instance one arriving after releaseAll
      // has already let go.
      if (!leftHeld_) return;
      poster_.postMouse(MouseEventType::leftUp, point, flags,
                        tabletFields(stylus, hover ? 0 : stylus.pressure));
      leftHeld_ = false;
      break;
    case InputKind::rightClick:
      // Both halves go out together, so no right button state has to be kept or released later.
      poster_.postMouse(MouseEventType::rightDown, point, flags, std::nullopt);
      poster_.postMouse(MouseEventType::rightUp, point, flags, std::nullopt);
      break;
    default:
      break;
  }
}

void InputController::handleScroll(const RemoteInput& input) {
  if (!isFinite(input.deltaX) || !isFinite(input.deltaY)) return;
  const std::int32_t vertical = scrollStep(*input.deltaY);
  const std::int32_t horizontal = scrollStep(*input.deltaX);
  if (vertical == 0 && horizontal == 0) return;
  poster_.postScroll(vertical, horizontal, eventFlags(input.modifiers));
}

void InputController::handleKey(const RemoteInput& input) {
  if (!input.keyCode || *input.keyCode >= 128 || !input.isDown) return;
  const std::uint16_t code = *input.keyCode;
  // A repeated key down is posted again but stored once, so a single key up ends it. A key up for
  // a key not held is dropped.
  if (*input.isDown) {
    heldKeys_.insert(code);
  } else if (heldKeys_.erase(code) == 0) {
    return;
  }
  poster_.postKey(code, *input.isDown, eventFlags(input.modifiers));
}

void InputController::handleText(const RemoteInput& input) {
  if (!input.text || input.text->empty()) return;
  // The whole text is split before anything is posted, so refused text types nothing rather than a
  // part.
  const auto chunks = chunkTextForTyping(*input.text, maxTextUnits, maxTextChunkUnits);
  if (!chunks) return;
  for (const auto& chunk : *chunks) poster_.postText(chunk);
}

void InputController::releaseAll() {
  mouseModifiers_.reset();
  for (const std::uint16_t code : heldKeys_) poster_.postKey(code, false, std::nullopt);
  heldKeys_.clear();
  if (leftHeld_) {
    // The button is let go at the last point it was seen at, else at the current pointer location,
    // else at the default point.
    const GlobalPoint at = lastPoint_ ? *lastPoint_ : poster_.pointerLocation().value_or(GlobalPoint{});
    poster_.postMouse(MouseEventType::leftUp, at, 0, std::nullopt);
    leftHeld_ = false;
  }
  lastPoint_.reset();
}

InputController::StylusSample InputController::stylusSample(const RemoteInput& input) {
  // Comparing the optional with true treats an absent flag like false.
  if (input.isStylus != true) return {};
  StylusSample sample;
  if (input.isHover == true) {
    sample.state = StylusSample::State::hover;
    sample.pressure = 0;
  } else {
    sample.state = StylusSample::State::contact;
    // A touching pen that sends no finite pressure counts as half pressure.
    sample.pressure = isFinite(input.pressure) ? std::clamp(*input.pressure, 0.0, 1.0) : 0.5;
  }
  constexpr double upright = std::numbers::pi / 2;
  double altitude = upright;
  // Altitude is held between 0 (flat) and pi/2 (upright), and its cosine is the length of the
  // tilt. An altitude of pi/3 with azimuth 0 gives tiltX 0.5 and tiltY 0; a missing altitude gives
  // no tilt.
  if (isFinite(input.altitude)) altitude = *input.altitude <= 0 ? 0 : std::min(upright, *input.altitude);
  const double azimuth = isFinite(input.azimuth) ? *input.azimuth : 0;
  double c = std::cos(altitude);
  if (c < tiltEpsilon) c = 0;
  c = std::min(c, 1.0);
  sample.tiltX = cleanTilt(std::cos(azimuth) * c);
  sample.tiltY = cleanTilt(std::sin(azimuth) * c);
  return sample;
}

}  // namespace kestrune
