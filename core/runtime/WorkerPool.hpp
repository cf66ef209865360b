#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/runtime/JobQueue.hpp"

namespace kestrune::core {

// A fixed number of named threads for work that blocks or computes for long:
// name look-ups that wait for the resolver, decoding and encoding pictures,
// writing, copying and hashing large files, waiting for a child process.
// Such work never runs on the main thread nor on the I/O runtime's threads,
// so that a slow resolver or a large copy cannot hold up a device's frames.
// A job posts its result back to the queue its owner lives on.
//
// Jobs start in the order they were posted, each on the first thread free.
// Shutdown (or the destructor) lets the running jobs end, drops those still
// waiting and joins the threads; later posts are refused.
class WorkerPool {
 public:
  using Job = std::function<void()>;

  static constexpr std::size_t defaultThreads = 4;
  // The kernel keeps 15 bytes of a thread's name; each thread adds its number.
  static constexpr std::size_t maximumNameLength = 12;

  // At least one thread. A thread the system refuses to create is left out;
  // with none at all, every post is refused.
  WorkerPool(std::string name, std::size_t threads = defaultThreads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Any thread, also from a job. False when the pool is stopped or has no
  // thread: the job is then dropped unrun.
  bool post(Job job);
  // Any thread but the pool's own.
  void shutdown();

  std::size_t threads() const { return threads_.size(); }
  const std::string& name() const { return name_; }

 private:
  void run();

  const std::string name_;
  JobQueue<Job> jobs_;
  std::vector<std::thread> threads_;
};

}  // namespace kestrune::core
