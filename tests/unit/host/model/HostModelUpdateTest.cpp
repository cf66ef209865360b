/*
 * Drives the host model from an offered release through download, verification and opening of the
 * installer, with the downloader, the opener and the blocking work all replaced by fakes. A test
 * offers a release, asks for the download, and then plays the engine's reports through the
 * callbacks the fake downloader kept. Work the model hands off the main thread waits in a queue
 * until the fixture runs it on a named thread and then drains the main queue. This lets a test
 * look at the state between those steps, change the file on disk or start a session there.
 */
#include <gtest/gtest.h>

#include <pthread.h>

#include <deque>
#include <fstream>
#include <functional>
#include <thread>

#include <unistd.h>

#include "core/base/Crypto.hpp"
#include "core/base/LowercaseHex.hpp"
#include "core/base/Utf8Text.hpp"
#include "core/runtime/WorkerPool.hpp"
#include "host/model/HostModel.hpp"
#include "tests/support/fakes/HostModelFakes.hpp"
#include "tests/support/fakes/HostModelTestAccess.hpp"
#include "tests/support/fakes/InMemorySecretStore.hpp"
#include "tests/support/fakes/ManualMainQueue.hpp"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using Download = UpdateDownloadState;
using test::HostModelRig;
using test::InMemorySecretStore;
using test::ManualMainQueue;

// Records the download it is asked for; the test plays the engine's reports.
class FakeUpdateDownloader final : public UpdateDownloading {
 public:
  // Cancelling only sets a flag and leaves the callbacks usable, so a test can still send reports
  // that arrive too late.
  struct Control final : UpdateTransferControl {
    bool cancelled = false;
    void cancel() override { cancelled = true; }
  };
  std::shared_ptr<UpdateTransferControl> download(const MacReleaseManifest& manifest,
                                                  Callbacks callbacks) override {
    requests.push_back(manifest);
    // Each download replaces the callbacks and the control of the one before. A test that wants to
    // play reports of an older download has to copy them first.
    last = std::move(callbacks);
    control = std::make_shared<Control>();
    return control;
  }
  std::vector<MacReleaseManifest> requests;
  Callbacks last;
  std::shared_ptr<Control> control;
};

// The model is declared after the queue and the rig it is built on, so it is destroyed before
// them.
struct UpdateFixture : ::testing::Test {
  void SetUp() override {
    // The process id keeps test processes that run side by side out of each other's folder. Tests
    // within one process share the name, which works because the folder is removed after each.
    dir = fs::temp_directory_path() / ("host-update-test-" + std::to_string(getpid()));
    fs::create_directories(dir);
    auto parameters = rig.parameters(HostStore::live(std::make_shared<InMemorySecretStore>()));
    parameters.updateDownloader = downloader;
    // Notes the file and the calling thread first, then runs the test's hook, and only then
    // answers. Whatever the hook does to the file therefore happens while the opening is still
    // under way.
    parameters.openInstaller = [this](const fs::path& file) {
      opened.push_back(file);
      // Linux limits a thread name to 16 bytes including the closing zero, so this buffer holds
      // any name.
      char name[16] = {};
      ::pthread_getname_np(::pthread_self(), name, sizeof name);
      openedOn.emplace_back(name);
      if (duringOpen) duringOpen(file);
      return openSucceeds;
    };
    // The answer tells the model whether the work was accepted. Accepted work is only stored here,
    // so nothing runs until the test settles it.
    parameters.runBlocking = [this](std::function<void()> work) {
      if (refusingPool) return refusingPool->post(std::move(work));
      blocking.push_back(std::move(work));
      return true;
    };
    model = HostModel::make(queue, parameters);
    installerBytes = "the verified package";
    manifest.version = "1.4.2";
    manifest.build = 7;
    // The digest is taken from the same bytes that are later written as the installer, so a
    // re-check of the untouched file succeeds.
    manifest.sha256 = core::hexString(core::Crypto::sha256(
        core::ByteView(reinterpret_cast<const std::uint8_t*>(installerBytes.data()), installerBytes.size())));
    // Upper case on purpose: the model has to accept it and report the digest in lower case. The
    // cast to unsigned char is needed because toupper is undefined for negative values.
    for (auto& c : manifest.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    manifest.sizeBytes = static_cast<std::int64_t>(installerBytes.size());
  }
  void TearDown() override { fs::remove_all(dir); }

  void offer() { rig.updateChecker->setState(UpdateState{UpdateState::Available{manifest}}); }
  // The engine's success: the installer written where it says; what that
  // leaves to the worker is then done.
  fs::path finishWithFile(bool settled = true) {
    // The file is on disk before success is reported, because the model goes on to check and open
    // it. Without settling, the check stays queued and the state can be inspected halfway.
    const auto file = dir / "KestruneHost-1.4.2.deb";
    std::ofstream(file, std::ios::binary) << installerBytes;
    downloader->last.onVerifying();
    downloader->last.onFinished(file);
    if (settled) settle();
    return file;
  }
  // Runs the work handed off the main thread, each on a thread of its own
  // named as a worker, then the main queue's answers.
  void settle() {
    // Looks at the queue again after each job, so work that a job adds is run too. Joining before
    // the next job keeps them one at a time, so the fixture's lists need no lock.
    while (!blocking.empty()) {
      auto work = std::move(blocking.front());
      blocking.pop_front();
      std::thread worker([&work] {
        ::pthread_setname_np(::pthread_self(), "worker");
        work();
      });
      worker.join();
    }
    queue.runPending();
  }
  // Sets the session directly, without a peer or a channel. An all-zero id is enough, since the
  // optional only has to hold a value.
  void setSession(bool active) {
    test::inside(*model).setActiveSession(active ? std::optional<core::Uuid>(core::Uuid{}) : std::nullopt);
  }

  ManualMainQueue queue;
  HostModelRig rig;
  std::shared_ptr<FakeUpdateDownloader> downloader = std::make_shared<FakeUpdateDownloader>();
  std::shared_ptr<HostModel> model;
  std::vector<fs::path> opened;
  std::vector<std::string> openedOn;
  // Runs inside the opener, on whichever thread the model opens from.
  std::function<void(const fs::path&)> duringOpen;
  std::deque<std::function<void()>> blocking;
  // When set, blocking work goes to this pool instead.
  core::WorkerPool* refusingPool = nullptr;
  bool openSucceeds = true;
  fs::path dir;
  std::string installerBytes;
  MacReleaseManifest manifest;
};

TEST_F(UpdateFixture, ADownloadRunsOnceReportsProgressAndOpensTheVerifiedInstaller) {
  offer();
  model->downloadUpdate();
  model->downloadUpdate();  // one download at a time
  ASSERT_EQ(downloader->requests.size(), 1u);
  EXPECT_EQ(model->updateDownloadState(), Download{Download::Downloading{0}});
  downloader->last.onProgress(0.42);
  EXPECT_EQ(model->updateDownloadState(), Download{Download::Downloading{0.42}});
  const auto file = finishWithFile();
  ASSERT_EQ(opened, std::vector<fs::path>{file});
  const auto* ready = std::get_if<Download::ReadyToInstall>(&model->updateDownloadState().value);
  // The ready state carries the lower-case digest although the manifest was given in upper case.
  ASSERT_TRUE(ready);
  EXPECT_TRUE(ready->openedAutomatically);
  EXPECT_EQ(ready->sha256, core::lowercased(manifest.sha256));
  EXPECT_FALSE(model->updateActionNotice());
  // Asking again for the same release opens the file in place instead.
  model->downloadUpdate();
  settle();
  EXPECT_EQ(downloader->requests.size(), 1u);
  EXPECT_EQ(opened.size(), 2u);
}

TEST_F(UpdateFixture, AnActiveSessionDefersOpeningUntilItEnds) {
  offer();
  model->downloadUpdate();
  // The session starts while the download is running, so the finished installer meets it at the
  // moment it would have been opened.
  setSession(true);
  const auto file = finishWithFile();
  EXPECT_TRUE(opened.empty());
  const auto* ready = std::get_if<Download::ReadyToInstall>(&model->updateDownloadState().value);
  ASSERT_TRUE(ready);
  EXPECT_FALSE(ready->openedAutomatically);
  EXPECT_EQ(model->updateActionNotice(),
            "설치 파일 검증이 완료되었어요. 원격 연결을 끊은 뒤 ‘설치 파일 열기’를 눌러 설치해 주세요.");
  // Opening and downloading again are both refused during a session, each with its own text, and
  // the verified file is kept for later.
  model->openDownloadedInstaller();
  EXPECT_TRUE(opened.empty());
  EXPECT_EQ(model->updateActionNotice(),
            "원격 연결 중에는 설치 파일을 열 수 없어요. 연결을 끊은 뒤 다시 시도해 주세요.");
  model->downloadUpdate();
  EXPECT_EQ(model->updateActionNotice(),
            "원격 연결 중에는 업데이트를 설치할 수 없어요. 연결을 끊은 뒤 다시 시도해 주세요.");
  EXPECT_EQ(downloader->requests.size(), 1u);

  setSession(false);
  model->openDownloadedInstaller();
  settle();
  EXPECT_EQ(opened, std::vector<fs::path>{file});
  EXPECT_FALSE(model->updateActionNotice());
}

TEST_F(UpdateFixture, AFileChangedOrRemovedAfterVerificationIsNeverOpened) {
  offer();
  model->downloadUpdate();
  // The session holds back the automatic opening, which leaves the verified file waiting on disk
  // where it can be changed.
  setSession(true);
  const auto file = finishWithFile();
  setSession(false);

  // Same size, other bytes: swapped while it waited in the download folder.
  std::string swapped = installerBytes;
  // Flipping this bit turns the leading 't' (0x74) into 'T' (0x54). The length stays the same, so
  // a size comparison would not notice and only the digest can.
  swapped[0] ^= 0x20;
  std::ofstream(file, std::ios::binary | std::ios::trunc) << swapped;
  model->openDownloadedInstaller();
  settle();
  EXPECT_TRUE(opened.empty());
  EXPECT_EQ(model->updateDownloadState(),
            Download{Download::Failed{
                "검증을 마친 설치 파일이 그 뒤에 바뀌어 열지 않았어요. 다시 다운로드해 주세요."}});

  // A fresh download that then disappears: the missing-file text.
  model->downloadUpdate();
  const auto again = finishWithFile();
  // The one opening is the fresh download's own. The swapped file before it added none.
  EXPECT_EQ(opened.size(), 1u);
  fs::remove(again);
  // No settling follows: a missing file has to be reported at once, before any work is handed off.
  model->openDownloadedInstaller();
  EXPECT_EQ(model->updateDownloadState(),
            Download{Download::Failed{"다운로드한 설치 파일을 찾을 수 없어요. 다시 다운로드해 주세요."}});
}

TEST_F(UpdateFixture, CancelDropsLateReportsAndFailuresShowTheirTexts) {
  offer();
  model->downloadUpdate();
  // A copy of the first download's callbacks, since the next download overwrites the stored ones.
  auto stale = downloader->last;
  downloader->last.onVerifying();
  model->cancelUpdateDownload();
  EXPECT_TRUE(downloader->control->cancelled);
  EXPECT_EQ(model->updateDownloadState(), Download{});
  stale.onProgress(0.5);
  // Even a late success must neither change the state nor open anything.
  stale.onFinished(dir / "late.deb");
  EXPECT_EQ(model->updateDownloadState(), Download{});
  EXPECT_TRUE(opened.empty());

  model->downloadUpdate();
  downloader->last.onFinished(
      core::Unexpected{UpdateFailure{core::UpdateVerificationError::invalidDMGDigest()}});
  EXPECT_EQ(model->updateDownloadState(),
            Download{Download::Failed{
                "다운로드한 파일의 무결성(SHA-256) 검증에 실패해 파일을 안전하게 삭제했어요."}});
  model->downloadUpdate();
  // A cancellation reported by the engine returns to the idle state instead of showing a failure.
  downloader->last.onFinished(core::Unexpected{UpdateFailure{UpdateCancelled{}}});
  EXPECT_EQ(model->updateDownloadState(), Download{});

  // With no verified installer at hand, a session turns the request into a failed state. With one
  // ready, the same text appears as a notice and the installer stays ready.
  setSession(true);
  model->downloadUpdate();
  EXPECT_EQ(model->updateDownloadState(),
            Download{Download::Failed{
                "원격 연결 중에는 업데이트를 설치할 수 없어요. 연결을 끊은 뒤 다시 시도해 주세요."}});
}

// The re-check reads the whole installer (up to 500 MiB) and the desktop's
// opener may wait for seconds: neither happens on the main thread, the window
// learns the outcome from the main queue, and a second press meanwhile adds
// nothing.
TEST_F(UpdateFixture, TheInstallerIsCheckedAndOpenedOffTheMainThread) {
  offer();
  model->downloadUpdate();
  const auto file = finishWithFile(false);
  EXPECT_TRUE(opened.empty()) << "opened on the main thread";
  // The state stays at verifying until the queued check has run and its answer has come through
  // the main queue.
  EXPECT_EQ(model->updateDownloadState(), Download{Download::Verifying{}});
  ASSERT_EQ(blocking.size(), 1u);
  settle();
  ASSERT_EQ(opened, std::vector<fs::path>{file});
  EXPECT_EQ(openedOn, std::vector<std::string>{"worker"});
  const auto* ready = std::get_if<Download::ReadyToInstall>(&model->updateDownloadState().value);
  ASSERT_TRUE(ready);
  EXPECT_TRUE(ready->openedAutomatically);

  openSucceeds = false;
  model->openDownloadedInstaller();
  // Both presses come before any work runs, so the second has to be dropped while the first is
  // pending. One queued job and, after settling, one more opening show that.
  model->openDownloadedInstaller();
  EXPECT_EQ(opened.size(), 1u) << "opened on the main thread";
  ASSERT_EQ(blocking.size(), 1u) << "a second press while the first is checked";
  settle();
  EXPECT_EQ(opened.size(), 2u);
  EXPECT_EQ(model->updateActionNotice(), "설치 파일을 열지 못했어요. 다운로드 폴더에서 직접 실행해 주세요.");
}

// A worker pool that refuses the work (stopped, or without a thread) never
// runs it: the opening fails at once, and the open button works again later.
TEST_F(UpdateFixture, WorkThePoolRefusesFailsTheOpeningAndLeavesTheButtonWorking) {
  core::WorkerPool stopped("stopped", 1);
  stopped.shutdown();
  refusingPool = &stopped;
  offer();
  model->downloadUpdate();
  // The pool took nothing, so settling has no jobs to run and only delivers what waits in the main
  // queue.
  finishWithFile();
  EXPECT_TRUE(opened.empty());
  const auto* ready = std::get_if<Download::ReadyToInstall>(&model->updateDownloadState().value);
  ASSERT_TRUE(ready) << "the download stays verified";
  EXPECT_FALSE(ready->openedAutomatically);
  EXPECT_EQ(
      model->updateActionNotice(),
      "설치 파일을 자동으로 열지 못했어요. 아래 ‘설치 파일 열기’를 누르거나 다운로드 폴더에서 직접 실행해 "
      "주세요.");

  // The refusal shows without settling, and with the text for a pressed button rather than the one
  // for the automatic opening.
  model->openDownloadedInstaller();
  EXPECT_EQ(model->updateActionNotice(), "설치 파일을 열지 못했어요. 다운로드 폴더에서 직접 실행해 주세요.");

  refusingPool = nullptr;
  model->openDownloadedInstaller();
  settle();
  ASSERT_EQ(opened.size(), 1u) << "the button no longer works";
  EXPECT_FALSE(model->updateActionNotice());
}

// The name must still stand for the file that was read when it is handed
// over: a file swapped in while the desktop took it is reported, not trusted.
TEST_F(UpdateFixture, AFileSwappedWhileItIsHandedOverCountsAsChanged) {
  offer();
  model->downloadUpdate();
  const auto file = finishWithFile();
  ASSERT_EQ(opened.size(), 1u);
  // The replacement holds the very same bytes, so its digest still matches. Only noticing that the
  // name now leads to another file reveals the swap, which rename makes in one step.
  duringOpen = [this](const fs::path& path) {
    const auto other = dir / "swapped.deb";
    std::ofstream(other, std::ios::binary) << installerBytes;
    fs::rename(other, path);
  };
  model->openDownloadedInstaller();
  settle();
  // The opener was called before the swap, so this opening counts although the outcome is a
  // failure.
  EXPECT_EQ(opened.size(), 2u);
  EXPECT_EQ(model->updateDownloadState(),
            Download{Download::Failed{
                "검증을 마친 설치 파일이 그 뒤에 바뀌어 열지 않았어요. 다시 다운로드해 주세요."}});
}

}  // namespace
}  // namespace kestrune
