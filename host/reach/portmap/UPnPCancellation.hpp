#pragma once

#include <functional>
#include <mutex>
#include <vector>

namespace kestrune {

// A flag that only ever turns on, shared by one mapping or renewal run and the
// requests it has in flight. Turning it on stops those requests; a request
// asked for afterwards is never started.
class UPnPCancellation {
 public:
  void cancel();
  bool isCancelled() const;
  // Runs the handler once the flag turns on (at once, on this thread, when it
  // already is). Handlers may come from any thread; they run on the thread
  // that cancels.
  void onCancel(std::function<void()> handler);

 private:
  mutable std::mutex mutex_;
  bool cancelled_ = false;
  std::vector<std::function<void()>> handlers_;
};

}  // namespace kestrune
