#include "core/runtime/MainQueue.hpp"

#include "core/runtime/MainQueueGate.hpp"

namespace kestrune::core {

MainQueue::MainQueue() : gate_(std::make_shared<MainQueueGate>(*this)) {}

MainQueue::~MainQueue() {
  // Late for a derived queue, which closes it itself; a queue that forgot
  // still refuses posts from here on.
  gate_->close();
}

void MainQueue::closeGate() {
  gate_->close();
}

}  // namespace kestrune::core
