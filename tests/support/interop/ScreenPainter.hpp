#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace kestrune::test {

class ChildProcess;

// A client that keeps the screen changing, drawn from its own thread and
// connection: a coloured block moving across the display (the default), a
// full-motion test pattern video played full screen, or a page of text
// scrolling like a terminal or a browser would.
class ScreenPainter {
 public:
  enum class Scene { movingBlock, fullMotionVideo, scrollingText };
  // The rate the video and the text page are played at.
  static constexpr int sceneRate = 60;

  explicit ScreenPainter(const std::string& displayName, Scene scene = Scene::movingBlock,
                         std::vector<int> cores = {});
  ~ScreenPainter();
  ScreenPainter(const ScreenPainter&) = delete;
  ScreenPainter& operator=(const ScreenPainter&) = delete;

  // Pictures put on the screen so far: the scene's own rate, against which a
  // capture's delivered rate is read.
  std::uint64_t framesShown() const { return frames_.load(); }
  // Processor time the painting thread has used so far: a bench that shares
  // the process takes it out of its own figure.
  double cpuSeconds();
  // False once the scene could not be shown (no X server, no ffmpeg).
  bool isShowing() const { return !failed_.load(); }
  // Waits until the scene has put its first picture up (a player takes a
  // moment to start); false when it did not within the time-out.
  bool waitUntilShowing(std::chrono::milliseconds timeout) const;
  static const char* name(Scene scene);

 private:
  void paintMovingBlock(const std::string& displayName);
  void paintScrollingText(const std::string& displayName);
  void playVideo(const std::string& displayName, int readFd);

  std::atomic<bool> stop_{false};
  std::atomic<bool> failed_{false};
  std::atomic<std::uint64_t> frames_{0};
  std::unique_ptr<ChildProcess> decoder_;
  std::thread thread_;
};

}  // namespace kestrune::test
