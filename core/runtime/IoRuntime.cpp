/*
 * Runs one io_context on a pool of threads, which the work guard keeps from returning while
 * nothing is queued.
 */
#include "core/runtime/IoRuntime.hpp"

namespace kestrune::core {

IoRuntime::IoRuntime(std::size_t threads) : guard_(boost::asio::make_work_guard(context_)) {
  if (threads == 0) threads = 1;
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { context_.run(); });
}

IoRuntime::~IoRuntime() {
  shutdown();
}

void IoRuntime::shutdown() {
  guard_.reset();
  context_.stop();
  for (auto& thread : threads_) {
    // A job thread must not get here: it would join itself.
    if (thread.joinable()) thread.join();
  }
  threads_.clear();
}

}  // namespace kestrune::core
