#pragma once

#include <functional>
#include <utility>

namespace kestrune {

// One observable field: a write that changes the value emits the field's
// identifier once; a write of an equal value stores it silently.
template <class T, class FieldId>
class Observed {
 public:
  using Notify = std::function<void(FieldId)>;

  Observed(FieldId id, T initial) : id_(id), value_(std::move(initial)) {}

  const T& get() const { return value_; }
  operator const T&() const { return value_; }

  // True when the value changed (and observers were told).
  bool set(T value, const Notify& notify) {
    if (value_ == value) {
      value_ = std::move(value);
      return false;
    }
    value_ = std::move(value);
    if (notify) notify(id_);
    return true;
  }

  // For changes made in place (fields whose type has no equality).
  template <class Mutate>
  void mutate(Mutate&& change, const Notify& notify) {
    std::forward<Mutate>(change)(value_);
    if (notify) notify(id_);
  }

  FieldId id() const { return id_; }

 private:
  FieldId id_;
  T value_;
};

}  // namespace kestrune
