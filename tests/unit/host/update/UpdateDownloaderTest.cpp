// The downloader hands its file work (the partial file, each chunk's write,
// the check and the move into place) to a worker pool. Work the pool refuses
// never runs: the download must fail then, at whichever step, instead of
// waiting for ever, and leave no partial file behind.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "core/base/Crypto.hpp"
#include "core/base/LowercaseHex.hpp"
#include "core/runtime/WorkerPool.hpp"
#include "host/update/UpdateDownloader.hpp"
#include "tests/support/fakes/ManualMainQueue.hpp"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using core::UpdateVerificationError;

// Keeps the handlers of the one transfer it is asked for; the test plays the
// network. A chunk answered with an error ends the transfer with it, as the
// real transport does.
class ScriptedTransport final : public UpdateDownloadTransport {
 public:
  struct Control final : UpdateTransferControl {
    void cancel() override {}
  };
  std::shared_ptr<UpdateTransferControl> download(const std::string&, std::int64_t, ChunkHandler chunk,
                                                  Completion completion) override {
    ++transfers;
    onChunk = std::move(chunk);
    onEnd = std::move(completion);
    return std::make_shared<Control>();
  }
  void deliver(const std::string& bytes) {
    onChunk(core::ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
            static_cast<std::int64_t>(bytes.size()), [this](std::optional<UpdateVerificationError> error) {
              answered = true;
              if (error) end(UpdateFailure{*error});
            });
  }
  // The transfer's one end; the handlers (which hold the download) go with it.
  void end(std::optional<UpdateFailure> failure) {
    if (ended) return;
    ended = true;
    auto completion = std::move(onEnd);
    onChunk = nullptr;
    completion(std::move(failure));
  }
  int transfers = 0;
  bool answered = false;
  bool ended = false;
  ChunkHandler onChunk;
  Completion onEnd;
};

struct DownloaderRig {
  test::ManualMainQueue queue;
  std::shared_ptr<ScriptedTransport> transport = std::make_shared<ScriptedTransport>();
  fs::path folder = fs::temp_directory_path() / ("update-downloader-test-" + std::to_string(::getpid()));
  // From this background job on (counted from 1), the work goes to a pool
  // that has stopped, which refuses it; the jobs before run at once.
  int refuseFrom = 0;
  int jobs = 0;
  core::WorkerPool stopped{"stopped", 1};
  std::optional<core::Expected<fs::path, UpdateFailure>> result;
  std::shared_ptr<UpdateDownloader> downloader;

  DownloaderRig() {
    stopped.shutdown();
    fs::remove_all(folder);
    UpdateDownloader::Options options;
    options.temporaryDirectory = [this] { return folder / "partial"; };
    options.destinationDirectory = [this] { return folder / "downloads"; };
    options.runInBackground = [this](std::function<void()> work) {
      if (refuseFrom > 0 && ++jobs >= refuseFrom) return stopped.post(std::move(work));
      work();
      return true;
    };
    downloader = std::make_shared<UpdateDownloader>(queue, transport, std::move(options));
  }
  ~DownloaderRig() { fs::remove_all(folder); }

  void start(const std::string& body) {
    MacReleaseManifest manifest;
    manifest.version = "1.4.2";
    manifest.build = 7;
    manifest.dmgURL = "https://updates.example.com/KestruneHost-1.4.2.deb";
    manifest.sha256 = core::hexString(core::Crypto::sha256(
        core::ByteView(reinterpret_cast<const std::uint8_t*>(body.data()), body.size())));
    manifest.sizeBytes = static_cast<std::int64_t>(body.size());
    UpdateDownloading::Callbacks callbacks;
    callbacks.onFinished = [this](core::Expected<fs::path, UpdateFailure> outcome) { result = outcome; };
    downloader->download(manifest, std::move(callbacks));
  }
  std::size_t filesIn(const fs::path& where) const {
    std::error_code error;
    std::size_t count = 0;
    for (auto it = fs::directory_iterator(where, error); !error && it != fs::directory_iterator(); ++it)
      ++count;
    return count;
  }
};

TEST(UpdateDownloader, WorkThePoolRefusesFailsTheDownloadAndLeavesNoPartialFile) {
  struct Case {
    const char* step;
    int refuseFrom;  // 0: nothing is refused
  };
  const Case cases[] = {
      {"nothing", 0}, {"the partial file", 1}, {"a chunk's write", 2}, {"the check and move", 3}};
  const std::string body = "the installer's bytes";
  for (const auto& c : cases) {
    DownloaderRig rig;
    rig.refuseFrom = c.refuseFrom;
    rig.start(body);
    if (rig.transport->transfers == 1) {
      rig.transport->deliver(body);
      while (rig.queue.runPending() > 0) {
      }
      EXPECT_TRUE(rig.transport->answered) << c.step << ": the chunk was never answered";
      rig.transport->end(std::nullopt);
    }
    while (rig.queue.runPending() > 0) {
    }
    ASSERT_TRUE(rig.result) << c.step << ": the download never ended";
    EXPECT_EQ(rig.filesIn(rig.folder / "partial"), 0u) << c.step;
    if (c.refuseFrom == 0) {
      EXPECT_TRUE(*rig.result) << c.step;
      EXPECT_EQ(rig.filesIn(rig.folder / "downloads"), 1u) << c.step;
      continue;
    }
    ASSERT_FALSE(*rig.result) << c.step;
    EXPECT_EQ(std::get<UpdateVerificationError>(rig.result->error()),
              UpdateVerificationError::fileSystemFailure())
        << c.step;
    EXPECT_EQ(rig.filesIn(rig.folder / "downloads"), 0u) << c.step;
  }
}

}  // namespace
}  // namespace kestrune
