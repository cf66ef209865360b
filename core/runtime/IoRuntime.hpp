#pragma once

#include <cstddef>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace kestrune::core {

// The shared background runtime: one io_context on a small thread pool. Each
// serial queue of the system (a channel's transport queue, ...) is a strand on it.
class IoRuntime {
 public:
  using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;

  explicit IoRuntime(std::size_t threads = 2);
  ~IoRuntime();
  IoRuntime(const IoRuntime&) = delete;
  IoRuntime& operator=(const IoRuntime&) = delete;

  boost::asio::io_context& context() { return context_; }
  Strand makeStrand() { return boost::asio::make_strand(context_); }

  // Stops the runtime and joins its threads; handlers still queued are dropped,
  // so owners close their sockets and strands' work before this runs.
  void shutdown();

 private:
  boost::asio::io_context context_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_;
  std::vector<std::thread> threads_;
};

}  // namespace kestrune::core
