#include "core/runtime/WorkerPool.hpp"

#include <pthread.h>

#include <system_error>
#include <utility>

namespace kestrune::core {

WorkerPool::WorkerPool(std::string name, std::size_t threads) : name_(name.substr(0, maximumNameLength)) {
  if (threads == 0) threads = 1;
  threads_.reserve(threads);
  for (std::size_t index = 0; index < threads; ++index) {
    try {
      threads_.emplace_back([this] { run(); });
    } catch (const std::system_error&) {
      break;
    }
    const std::string threadName = name_ + "-" + std::to_string(index + 1);
    ::pthread_setname_np(threads_.back().native_handle(), threadName.substr(0, 15).c_str());
  }
}

WorkerPool::~WorkerPool() {
  shutdown();
}

bool WorkerPool::post(Job job) {
  return !threads_.empty() && jobs_.push(std::move(job));
}

void WorkerPool::shutdown() {
  auto dropped = jobs_.close();
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
  // The dropped jobs' captures (weak owners, completions) end here, on the
  // caller's thread, after no job runs any more.
  dropped.clear();
}

void WorkerPool::run() {
  while (auto job = jobs_.take()) (*job)();
}

}  // namespace kestrune::core
