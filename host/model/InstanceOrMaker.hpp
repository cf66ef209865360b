#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace kestrune {

// A component handed to the model, or the recipe for the production one. A
// given instance is always used; the maker runs only when the launch allows
// the feature, and a maker that returns none leaves the feature absent.
template <class T>
struct InstanceOrMaker {
  std::shared_ptr<T> instance;
  std::function<std::shared_ptr<T>()> maker;

  InstanceOrMaker() = default;
  InstanceOrMaker(std::nullptr_t) {}
  template <class U, class = std::enable_if_t<std::is_convertible_v<std::shared_ptr<U>, std::shared_ptr<T>>>>
  InstanceOrMaker(std::shared_ptr<U> given) : instance(std::move(given)) {}

  // Assigning an instance keeps the maker: the instance wins whenever it is there.
  template <class U, class = std::enable_if_t<std::is_convertible_v<std::shared_ptr<U>, std::shared_ptr<T>>>>
  InstanceOrMaker& operator=(std::shared_ptr<U> given) {
    instance = std::move(given);
    return *this;
  }
  InstanceOrMaker& operator=(std::nullptr_t) {
    instance = nullptr;
    return *this;
  }

  // The given instance, else, when allowed, what the maker makes (possibly none).
  std::shared_ptr<T> take(bool allowed) {
    if (!instance && allowed && maker) instance = maker();
    return std::move(instance);
  }
};

}  // namespace kestrune
