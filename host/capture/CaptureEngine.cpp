/*
 * Runs one screen capture at a time: it plans size, rate and codec, opens an encoder and a screen
 * stream, and hands the resulting descriptions, pictures and sound to the on... callbacks. A start
 * passes through start, startWithContent and openRun, and gives way when a later start or stop has
 * come in between. Pictures go from handleScreenFrame to encode to handleEncodedOutput, one at a
 * time, with a single newer picture waiting. The state of one capture sits in a Run, and callbacks
 * carry its token so that late ones from a replaced run are ignored.
 */
#include "host/capture/CaptureEngine.hpp"

#include <cmath>
#include <limits>
#include <utility>

#include "core/protocol/PixelSize.hpp"
#include "core/video/AdaptiveVideoPlan.hpp"
#include "core/video/EncodedSample.hpp"
#include "core/video/VideoAccessUnit.hpp"
#include "core/video/VideoEncodingPlan.hpp"
#include "host/audio/SystemAudioPacketizer.hpp"

namespace kestrune {

namespace {

// Codecs in the order they are tried. Each list ends in H.264, and both startWithContent and
// openRun walk it, so what is prepared matches what is later opened.
std::vector<core::VideoCodec> fallbackCodecs(core::VideoCodec requested) {
  switch (requested) {
    case core::VideoCodec::h264:
      return {core::VideoCodec::h264};
    case core::VideoCodec::hevc:
      return {core::VideoCodec::hevc, core::VideoCodec::h264};
    case core::VideoCodec::hevc444:
      return {core::VideoCodec::hevc444, core::VideoCodec::hevc, core::VideoCodec::h264};
  }
  return {core::VideoCodec::h264};
}

// Only these mean the rate: any other status (an encoder's EINVAL included)
// would fail the same way lower down, or worse, pass at a lower rate for
// another reason and leave a wrong ceiling behind.
bool isFrameRateRefusal(std::int32_t status) {
  return status == VideoEncoderFactory::parameterRejected ||
         status == VideoEncoderFactory::propertyNotSupported ||
         status == VideoEncoderFactory::propertyReadOnly;
}

// The pointer leads into the given content and is good only as long as that content lives.
const CaptureDisplay* findDisplay(const ShareableContent& content, std::uint32_t id) {
  for (const auto& candidate : content.displays) {
    if (candidate.id == id) return &candidate;
  }
  return nullptr;
}

std::string encodeFailureText(std::int32_t status) {
  return "Video encoding failed (" + std::to_string(status) + ")";
}

}  // namespace

// Everything that belongs to one capture. It is shared so that a completion still waiting for the
// stream can keep it alive after run_ has moved on. Once active has turned false it stays so; a
// new capture gets a new Run.
struct CaptureEngine::Run {
  std::uint64_t token = 0;
  std::unique_ptr<ScreenStream> stream;
  std::unique_ptr<VideoEncoderSession> encoder;
  std::unique_ptr<AudioEncoding> aacEncoder;
  // This run's recording is the one the sound source is making; false again
  // once the sound server ended it, until a new one is made for the run.
  bool recording = false;
  // A try at recording again for this run is due on the main queue.
  bool soundRetryDue = false;
  // The sound server ended this run's recording, and no new one is made yet.
  bool soundLost = false;
  core::VideoCodec codec = core::VideoCodec::h264;
  core::AudioCodec audioCodec = core::AudioCodec::pcm16;
  std::set<std::uint32_t> excludedWindowIDs;
  // Leaves the engine with the packets and the stream description, whereas the token only sorts
  // out callbacks inside it.
  std::uint32_t generation = 0;
  std::uint32_t displayID = 0;
  std::int64_t sourceWidth = 0;
  std::int64_t sourceHeight = 0;
  std::int64_t width = 0;
  std::int64_t height = 0;
  core::VideoPreferences preferences;
  bool audio = false;
  std::int64_t fps = 0;
  bool adaptive = false;
  std::vector<core::VideoLimitReason> reasons;
  std::optional<core::ClientVideoLimits> clientLimits;
  core::ClientVideoLimits hostLimits;
  std::int64_t networkLevel = 0;
  std::int64_t safetyLevel = 0;
  std::int64_t encoderFPSLimit = 0;
  // The planned rate: the top that reportDelivery may climb back to, and the target announced to
  // the device.
  std::int64_t maximumBitrate = 0;
  // The rate last asked of the encoder (control steps from it) and the one the
  // encoder has confirmed; they differ while a change is not yet settled.
  std::int64_t bitrate = 0;
  std::int64_t bitrateInForce = 0;
  std::int64_t slowDeliveries = 0;
  std::int64_t fastDeliveries = 0;
  bool active = true;
  // True from handing a picture to the encoder until its result is handled on the main queue; no
  // second picture is handed over meanwhile.
  bool encoding = false;
  std::optional<ScreenFrame> pending;
  // Time of the last picture given to the encoder; the next one must be strictly later.
  std::optional<double> lastPTS;
  // While this is set, pictures are encoded as keyframes and other output is held back. It starts
  // true because a new stream can only be decoded from a keyframe on.
  bool needsKeyframe = true;
  // Set when the first parameter sets are taken over; pictures and sound are held back before
  // that.
  bool configured = false;
  // The parameter sets last announced. A keyframe that brings different ones leads to a new
  // description.
  std::optional<core::Bytes> vps;
  std::optional<core::Bytes> sps;
  std::optional<core::Bytes> pps;
};

// Shared by the asynchronous steps of one start. The ticket is intent_ before it was raised, so
// the start is current while intent_ equals ticket + 1: with ticket 4 intent_ is 5, and a further
// start or stop makes it 6 and overtakes this one.
struct CaptureEngine::StartState {
  CaptureStartRequest request;
  StartCompletion done;
  std::uint64_t ticket = 0;
};

// The engine has to be owned by a shared_ptr from the beginning: its callbacks reach it through
// weak_from_this, which would otherwise be empty and make each of them give up.
std::shared_ptr<CaptureEngine> CaptureEngine::make(core::MainQueue& queue,
                                                   std::shared_ptr<ScreenCapturer> capturer,
                                                   std::shared_ptr<VideoEncoderFactory> encoders,
                                                   std::shared_ptr<SystemAudioSource> audioSource,
                                                   AudioEncoderFactory makeAudioEncoder) {
  return std::shared_ptr<CaptureEngine>(new CaptureEngine(
      queue, std::move(capturer), std::move(encoders), std::move(audioSource), std::move(makeAudioEncoder)));
}

CaptureEngine::CaptureEngine(core::MainQueue& queue, std::shared_ptr<ScreenCapturer> capturer,
                             std::shared_ptr<VideoEncoderFactory> encoders,
                             std::shared_ptr<SystemAudioSource> audioSource,
                             AudioEncoderFactory makeAudioEncoder)
    : queue_(queue),
      capturer_(std::move(capturer)),
      encoders_(std::move(encoders)),
      audioSource_(std::move(audioSource)),
      makeAudioEncoder_(std::move(makeAudioEncoder)) {}

CaptureEngine::~CaptureEngine() {
  // The encoder's worker must not outlive the engine that its results go to.
  if (run_) deactivate(*run_);
}

// Names the conditions under which an encoder's rate ceiling was found. The fps in it is the one
// planned before a stored ceiling is applied, so that the same request finds its entry again.
std::string CaptureEngine::ceilingKey(std::uint32_t display, std::int64_t sourceWidth,
                                      std::int64_t sourceHeight, std::int64_t width, std::int64_t height,
                                      std::int64_t fps, core::VideoQualityProfile profile,
                                      core::VideoCodec codec) {
  return std::to_string(display) + ":" + std::to_string(sourceWidth) + "x" + std::to_string(sourceHeight) +
         ":" + std::to_string(width) + "x" + std::to_string(height) + ":" + std::to_string(fps) + ":" +
         std::string(core::wireName(profile)) + ":" + std::string(core::wireName(codec));
}

// A missing, non-finite, zero, negative or implausibly high rate counts as unknown, which keeps it
// out of the planning.
std::optional<double> CaptureEngine::validRefreshRate(std::optional<double> reported) {
  if (!reported || !std::isfinite(*reported) || *reported <= 0 || *reported > 1000) return std::nullopt;
  return reported;
}

// Skips 0 when the counter wraps: 4294967295 is followed by 1.
std::uint32_t CaptureEngine::nextGeneration(std::uint32_t generation) {
  return generation == std::numeric_limits<std::uint32_t>::max() ? 1 : generation + 1;
}

// Inactive displays are listed as well; whether a display is active is checked only when a capture
// starts on it.
void CaptureEngine::displays(DisplaysCompletion done) {
  capturer_->shareableContent(
      [done = std::move(done)](core::Expected<ShareableContent, PlatformError> content) {
        if (!content) return done(core::Unexpected{content.error()});
        std::vector<core::RemoteDisplay> list;
        for (const auto& display : content->displays) {
          core::RemoteDisplay remote;
          remote.id = display.id;
          remote.name = "Display " + std::to_string(display.id);
          remote.width = display.width;
          remote.height = display.height;
          remote.refreshRate = validRefreshRate(display.refreshRate);
          list.push_back(std::move(remote));
        }
        done(std::move(list));
      });
}

// The adaptive plan weighs the limits of both sides, the two levels and encoderFPSLimit. The fixed
// plan ignores all of these and gives no reasons, so a lower encoder limit changes nothing there.
// No plan means the size cannot be used, which callers report as an invalid size.
std::optional<CaptureEngine::Plan> CaptureEngine::plan(const CaptureStartRequest& request,
                                                       const CaptureDisplay& display,
                                                       std::int64_t encoderFPSLimit) const {
  Plan result;
  if (request.adaptive) {
    auto planned = core::AdaptiveVideoPlan::plan(display.width, display.height, request.viewport,
                                                 request.clientLimits, validRefreshRate(display.refreshRate),
                                                 request.hostLimits, request.networkLevel,
                                                 request.safetyLevel, encoderFPSLimit, request.preferences);
    if (!planned) return std::nullopt;
    const auto& e = planned->encoding;
    result = {e.width, e.height, e.framesPerSecond, e.bitrate, planned->reasons};
  } else {
    auto planned =
        core::VideoEncodingPlan::plan(display.width, display.height, request.viewport, request.preferences);
    if (!planned) return std::nullopt;
    result = {planned->width, planned->height, planned->framesPerSecond, planned->bitrate, {}};
  }
  return result;
}

void CaptureEngine::start(CaptureStartRequest request, StartCompletion done) {
  auto state = std::make_shared<StartState>();
  state->request = std::move(request);
  state->done = std::move(done);
  // Taken before anything asynchronous begins, so starts still under way are overtaken from this
  // point on.
  state->ticket = intent_++;

  auto fetchContent = [weak = weak_from_this(), state] {
    auto self = weak.lock();
    if (!self) return;
    // An overtaken start ends with nullopt, just as a successful one does. For the caller this
    // means no error, not that its own stream is running.
    if (self->intent_ != state->ticket + 1) return state->done(std::nullopt);
    self->capturer_->shareableContent([weak, state](core::Expected<ShareableContent, PlatformError> content) {
      auto self = weak.lock();
      if (!self) return;
      if (!content) return state->done(content.error());
      if (self->intent_ != state->ticket + 1) return state->done(std::nullopt);
      self->startWithContent(state, std::move(*content));
    });
  };

  // The old run leaves run_ before it is stopped, so its late callbacks no longer match. The
  // displays are asked for only after the old stream has answered.
  auto previous = std::exchange(run_, nullptr);
  displayID_ = 0;
  if (!previous) return fetchContent();
  deactivate(*previous);
  // Only borrowed: the completion's copy of previous keeps the run, and with it the stream, alive
  // until stopCapture has answered.
  auto* stream = previous->stream.get();
  // A failure to stop the replaced stream changes nothing for the new run.
  stream->stopCapture([previous, fetchContent](std::optional<PlatformError>) { fetchContent(); });
}

// May plan twice. The first plan, at the request's own limit, yields the key; if a ceiling is
// stored under it, the second plan uses that. With a request for 120 and a stored 60, the key
// still says what was planned for 120 while the returned plan is the one for 60.
std::optional<CaptureEngine::FirstPlan> CaptureEngine::firstPlan(const CaptureStartRequest& request,
                                                                 const CaptureDisplay& display,
                                                                 core::VideoCodec codec) const {
  FirstPlan first;
  auto planned = plan(request, display, request.encoderFPSLimit);
  if (!planned) return std::nullopt;
  first.key = ceilingKey(display.id, display.width, display.height, planned->width, planned->height,
                         planned->fps, request.preferences.profile, codec);
  first.limit = request.encoderFPSLimit;
  if (request.adaptive) {
    if (auto stored = encoderCeilings_.find(first.key); stored != encoderCeilings_.end()) {
      // A stored ceiling can lower the request's limit but not raise it.
      first.limit = std::min(stored->second, request.encoderFPSLimit);
      planned = plan(request, display, first.limit);
      if (!planned) return std::nullopt;
    }
  }
  first.plan = std::move(*planned);
  return first;
}

VideoEncoderSettings CaptureEngine::encoderSettings(core::VideoCodec codec, const Plan& planned) {
  VideoEncoderSettings settings;
  settings.codec = codec;
  settings.width = static_cast<int>(planned.width);
  settings.height = static_cast<int>(planned.height);
  settings.fps = static_cast<int>(planned.fps);
  // Two seconds' worth of frames: 120 at 60 frames a second.
  settings.keyframeInterval = static_cast<int>(planned.fps * 2);
  settings.bitrate = planned.bitrate;
  return settings;
}

// Works out the settings openRun will first ask for with each codec and has the factory prepare
// them. No session is opened yet. A codec without a plan ends the start here, as it does in
// openRun.
void CaptureEngine::startWithContent(const std::shared_ptr<StartState>& state, ShareableContent content) {
  const auto& request = state->request;
  const CaptureDisplay* display = findDisplay(content, request.display);
  if (!display || !display->active) return state->done(CaptureError::displayUnavailable());

  // An encoder that is calibrated before use (software HEVC) measures away
  // from the main thread; the run opens once its figures are in.
  std::vector<VideoEncoderSettings> candidates;
  for (const auto codec : fallbackCodecs(request.videoCodec)) {
    const auto first = firstPlan(request, *display, codec);
    if (!first) return state->done(CaptureError::invalidSize());
    candidates.push_back(encoderSettings(codec, first->plan));
  }
  // Moved to shared storage because prepare may answer after this call has returned; openRun looks
  // the display up in it again.
  auto kept = std::make_shared<ShareableContent>(std::move(content));
  encoders_->prepare(candidates, [weak = weak_from_this(), state, kept] {
    auto self = weak.lock();
    if (!self) return;
    if (self->intent_ != state->ticket + 1) return state->done(std::nullopt);
    self->openRun(state, *kept);
  });
}

// Opens the encoder first, then the stream, and only then makes the run current. A failure before
// that point leaves run_ and generation_ untouched, so no generation is used up by a start that
// came to nothing.
void CaptureEngine::openRun(const std::shared_ptr<StartState>& state, const ShareableContent& content) {
  const auto& request = state->request;
  const CaptureDisplay* display = findDisplay(content, request.display);
  if (!display || !display->active) return state->done(CaptureError::displayUnavailable());

  std::unique_ptr<VideoEncoderSession> session;
  std::optional<Plan> accepted;
  core::VideoCodec acceptedCodec = core::VideoCodec::h264;
  std::int32_t lastStatus = 0;
  for (const auto codec : fallbackCodecs(request.videoCodec)) {
    auto first = firstPlan(request, *display, codec);
    if (!first) return state->done(CaptureError::invalidSize());
    const auto& key = first->key;
    std::int64_t limit = first->limit;
    std::optional<Plan> planned = std::move(first->plan);
    // Lowers the rate until the encoder accepts it, then turns to the next codec. If 120 is
    // refused the limit becomes 60, then 30; a refusal at 30 is below 31 and ends the tries for
    // this codec. Refusals for another reason, and fixed plans, move on at once.
    for (;;) {
      auto made = encoders_->makeSession(encoderSettings(codec, *planned));
      if (made) {
        session = std::move(*made);
        break;
      }
      lastStatus = made.error();
      if (!request.adaptive || !isFrameRateRefusal(lastStatus) || planned->fps < 31) break;
      limit = planned->fps >= 61 ? 60 : 30;
      planned = plan(request, *display, limit);
      if (!planned) return state->done(CaptureError::invalidSize());
    }
    if (session) {
      // Remembered only for a codec that opened, so a codec that failed at every rate leaves no
      // ceiling. The next start with the same key begins at this limit.
      if (request.adaptive && limit < request.encoderFPSLimit) encoderCeilings_[key] = limit;
      accepted = planned;
      acceptedCodec = codec;
      break;
    }
  }
  // The status comes from the last try, which is an H.264 one, since that codec closes every list.
  if (!session) return state->done(CaptureError::encoderUnavailable(lastStatus));

  // Held locally for now and stored in generation_ only once the run is taken.
  const std::uint32_t generation = nextGeneration(generation_);
  const std::uint64_t token = ++nextToken_;
  auto weak = weak_from_this();

  auto run = std::make_shared<Run>();
  run->token = token;
  run->codec = acceptedCodec;
  run->generation = generation;
  if (request.audio && request.audioCodec == core::AudioCodec::aacELD && makeAudioEncoder_) {
    run->aacEncoder = makeAudioEncoder_();
  }
  // Follows what the factory really gave: without an AAC encoder the run sends PCM16, and the
  // codec reported matches the packets.
  run->audioCodec = run->aacEncoder ? core::AudioCodec::aacELD : core::AudioCodec::pcm16;

  ScreenStreamConfiguration configuration;
  configuration.width = static_cast<int>(accepted->width);
  configuration.height = static_cast<int>(accepted->height);
  // I420 keeps only a quarter of the colour samples, which would undo the point of 4:4:4, so that
  // codec is fed full-colour pictures.
  configuration.pixelFormat =
      acceptedCodec == core::VideoCodec::hevc444 ? FramePixelFormat::bgra : FramePixelFormat::i420;
  configuration.fps = static_cast<int>(accepted->fps);
  configuration.queueDepth = 2;
  configuration.showsCursor = true;
  configuration.scalesToFit = true;
  configuration.preservesAspectRatio = true;
  configuration.capturesAudio = request.audio;

  // The stream is given only windows that exist now; the run keeps the full set that was asked
  // for.
  std::set<std::uint32_t> excluded;
  if (!request.excludedWindows.empty()) {
    for (const auto window : content.windows) {
      if (request.excludedWindows.contains(window)) excluded.insert(window);
    }
  }
  ScreenStreamSink sink;
  // The sink holds the engine weakly and knows the run only by its token. The run owns the stream,
  // so a strong hold on the run from here could keep both alive for good.
  sink.onFrame = [weak, token](ScreenFrame frame) {
    if (auto self = weak.lock()) self->handleScreenFrame(std::move(frame), token);
  };
  sink.onStopped = [weak, token](std::string description) {
    if (auto self = weak.lock()) self->handleStreamStopped(description, token);
  };
  auto stream = capturer_->makeStream(*display, configuration, excluded, std::move(sink));
  if (!stream) {
    // No run owns the session yet, so deactivate cannot close it and it is done by hand.
    session->invalidate();
    return state->done(stream.error());
  }

  run->stream = std::move(*stream);
  run->encoder = std::move(session);
  run->excludedWindowIDs = request.excludedWindows;
  run->displayID = display->id;
  run->sourceWidth = display->width;
  run->sourceHeight = display->height;
  run->width = accepted->width;
  run->height = accepted->height;
  run->preferences = request.preferences;
  run->audio = request.audio;
  run->fps = accepted->fps;
  run->adaptive = request.adaptive;
  run->reasons = request.adaptive ? accepted->reasons : std::vector<core::VideoLimitReason>{};
  run->clientLimits = request.clientLimits;
  run->hostLimits = request.hostLimits;
  run->networkLevel = request.networkLevel;
  run->safetyLevel = request.safetyLevel;
  run->encoderFPSLimit = request.encoderFPSLimit;
  run->maximumBitrate = accepted->bitrate;
  run->bitrate = accepted->bitrate;
  run->bitrateInForce = accepted->bitrate;

  // A start or stop that came in while encoder and stream were being made wins: this run is
  // dropped before it becomes current. Its stream was not started and needs no stop.
  if (intent_ != state->ticket + 1) {
    deactivate(*run);
    return state->done(std::nullopt);
  }

  // Must happen before recording and capture start, because the handlers throw away whatever
  // arrives for a run that is not the current one.
  run_ = run;
  generation_ = generation;
  displayID_ = run->displayID;
  activeVideoCodec_ = run->codec;
  activeAudioCodec_ = run->audioCodec;
  if (!soundHeld_) startRecording(*run);

  // The run is held weakly here: a stream may keep its start completion as
  // long as it runs, and the run owns the stream.
  run->stream->startCapture(
      [weak, state, weakRun = std::weak_ptr<Run>(run)](std::optional<PlatformError> failure) {
        auto self = weak.lock();
        if (!self) return;
        auto run = weakRun.lock();
        // Dropped meanwhile (replaced and stopped): a later start overtook this one.
        if (!run) return state->done(std::nullopt);
        if (failure) {
          // Cleared only if it is still this run; a later start may have put its own there, which
          // must stay.
          if (self->run_ == run) {
            self->run_ = nullptr;
            self->displayID_ = 0;
          }
          self->deactivate(*run);
          return state->done(std::move(*failure));
        }
        if (self->intent_ == state->ticket + 1 && self->run_ == run) return state->done(std::nullopt);
        // The stream started, but the start was overtaken while its run still exists, for instance
        // by invalidate, which leaves the run in place without stopping its stream. It is stopped
        // here, and done waits for that.
        self->deactivate(*run);
        run->stream->stopCapture([run, state](std::optional<PlatformError>) { state->done(std::nullopt); });
      });
}

// Does nothing for a run that is already recording, is no longer active or wants no sound, so it
// can be called again without starting a second recording.
void CaptureEngine::startRecording(Run& run) {
  if (!run.active || !run.audio || !audioSource_ || run.recording) return;
  // The run goes on without sound when the sound server cannot be reached.
  auto weak = weak_from_this();
  auto onBuffer = [weak, token = run.token](const AudioSampleBuffer& buffer) {
    if (auto self = weak.lock()) self->handleSoundBuffer(buffer, token);
  };
  auto onEnded = [weak, token = run.token](const std::string&) {
    if (auto self = weak.lock()) self->handleSoundEnded(token);
  };
  // A run asking again after the server ended its recording waits as the
  // source waits between refused recordings; a run's first ask does not.
  run.recording = run.soundLost ? audioSource_->startAgain(std::move(onBuffer), std::move(onEnded))
                                : audioSource_->start(std::move(onBuffer), std::move(onEnded));
  if (run.recording) run.soundLost = false;
}

void CaptureEngine::handleSoundEnded(std::uint64_t token) {
  auto run = run_;
  if (!run || run->token != token || !run->active || !run->recording) return;
  // The sound server ended the recording (it restarted, or dropped it): the
  // run records again as soon as the server lets it, into the same stream, so
  // the device hears the sound come back without a new announcement.
  run->recording = false;
  // Set before resumeRecording, because it decides whether the source is asked through startAgain
  // or start.
  run->soundLost = true;
  // What the encoder still holds is sound from before the break; a fresh one
  // starts the next packet with the sound recorded after it.
  if (run->aacEncoder && makeAudioEncoder_) {
    // When no fresh encoder can be made the old one stays, so the packets keep the codec the run
    // began with.
    if (auto fresh = makeAudioEncoder_()) run->aacEncoder = std::move(fresh);
  }
  resumeRecording(*run);
}

// Asks once and, if that fails, sets a timer to ask again. It is meant for runs that had a
// recording and lost it: a run that wants no sound would never get one and would be retried over
// and over.
void CaptureEngine::resumeRecording(Run& run) {
  // A held run asks again once the hold is let go.
  if (soundHeld_) return;
  startRecording(run);
  // soundRetryDue allows one timer per run, even when the end of a hold asks again while one is
  // already waiting.
  if (!run.active || run.recording || run.soundRetryDue) return;
  // The server is away (a restart takes a moment): it is asked again shortly,
  // for as long as the run lasts.
  run.soundRetryDue = true;
  // The timer carries the token, so the retries end by themselves once the run is replaced or
  // stopped.
  queue_.postAfter(core::seconds(soundRetrySeconds), [weak = weak_from_this(), token = run.token] {
    auto self = weak.lock();
    if (!self || !self->run_ || self->run_->token != token) return;
    self->run_->soundRetryDue = false;
    self->resumeRecording(*self->run_);
  });
}

void CaptureEngine::keepSoundReady(bool ready) {
  if (audioSource_) audioSource_->keepReady(ready);
}

// A hold keeps new recordings from starting but does not end one that is running.
void CaptureEngine::holdSound(bool held) {
  soundHeld_ = held;
  if (held || !run_) return;
  // A run whose recording ended during the hold asks until the server
  // answers, as it would have without the hold; a run's first ask is made
  // once, as at its start.
  if (run_->soundLost) {
    resumeRecording(*run_);
  } else {
    startRecording(*run_);
  }
}

// Ends the work of a run except for its screen stream, which callers stop themselves because that
// takes a completion. A second call does nothing.
void CaptureEngine::deactivate(Run& run) {
  if (!run.active) return;
  run.active = false;
  run.pending.reset();
  // The sound source is shared by all runs, so it is stopped only if this run has the recording.
  // The flag also implies that audioSource_ exists.
  if (run.recording) {
    run.recording = false;
    audioSource_->stop();
  }
  // A fresh encoder per run: dropping this one leaves no state behind.
  run.aacEncoder.reset();
  if (run.encoder) run.encoder->invalidate();
}

// Asked again after each call out of the engine, since the receiver may stop or replace the run
// from inside the callback.
bool CaptureEngine::isCurrentActive(const std::shared_ptr<Run>& run) const {
  return run_ && run_ == run && run->active;
}

// Calls done on every path, even when the content cannot be read or the engine is gone, which
// differs from start. Failures are not passed on. The content is fetched anew so that only windows
// existing now reach the stream.
void CaptureEngine::updateExcludedWindows(std::set<std::uint32_t> windows, std::function<void()> done) {
  auto finish = [done] {
    if (done) done();
  };
  if (!run_ || !run_->active) return finish();
  run_->excludedWindowIDs = windows;
  const auto token = run_->token;
  capturer_->shareableContent([weak = weak_from_this(), token, windows = std::move(windows),
                               finish](core::Expected<ShareableContent, PlatformError> content) {
    auto self = weak.lock();
    if (!self || !content) return finish();
    auto run = self->run_;
    if (!run || run->token != token || !run->active) return finish();
    bool found = false;
    // If the captured display has disappeared, the stream's exclusions are left as they are.
    for (const auto& display : content->displays) found = found || display.id == run->displayID;
    if (!found) return finish();
    std::set<std::uint32_t> excluded;
    for (const auto window : content->windows) {
      if (windows.contains(window)) excluded.insert(window);
    }
    // Capturing run keeps the stream alive until it has answered.
    run->stream->updateExcludedWindows(std::move(excluded),
                                       [run, finish](std::optional<PlatformError>) { finish(); });
  });
}

// Raising intent_ also cancels a start that has no run yet. Without a run done is called at once,
// otherwise after the stream has stopped.
void CaptureEngine::stop(std::function<void()> done) {
  ++intent_;
  auto previous = std::exchange(run_, nullptr);
  displayID_ = 0;
  if (!previous) {
    if (done) done();
    return;
  }
  deactivate(*previous);
  auto* stream = previous->stream.get();
  stream->stopCapture([previous, done = std::move(done)](std::optional<PlatformError>) {
    if (done) done();
  });
}

// Forgets the learned ceilings, so the next start tries the full rates again. The run stays in
// run_, inactive, and its stream is not stopped here; a following start or stop does that.
void CaptureEngine::invalidate() {
  encoderCeilings_.clear();
  ++intent_;
  if (run_) deactivate(*run_);
}

// Takes effect with the next picture encoded. One already in the encoder is held back too when it
// comes out, unless it is a keyframe.
void CaptureEngine::requestKeyframe() {
  if (run_) run_->needsKeyframe = true;
}

// Steers the bitrate by how long deliveries take, only for fixed plans with the automatic profile.
// It acts on unbroken series: one fast delivery resets the slow count and the other way round, so
// mixed timings change nothing.
void CaptureEngine::reportDelivery(double seconds) {
  if (!run_ || !run_->active || run_->adaptive) return;
  if (run_->preferences.profile != core::VideoQualityProfile::automatic) return;
  if (!std::isfinite(seconds) || seconds < 0) return;
  auto& run = *run_;
  std::int64_t target = run.bitrate;
  if (seconds > slowDeliverySeconds) {
    ++run.slowDeliveries;
    run.fastDeliveries = 0;
    if (run.slowDeliveries < slowDeliveriesBeforeLowering) return;
    // Takes a quarter off: 8,000,000 becomes 6,000,000, unless minimumBitrate is higher. The count
    // starts over, so the next cut needs a full series again.
    target = std::max(run.bitrate * 3 / 4, minimumBitrate);
    run.slowDeliveries = 0;
  } else {
    ++run.fastDeliveries;
    run.slowDeliveries = 0;
    if (run.fastDeliveries < fastDeliveriesBeforeRaising) return;
    // Climbs by a tenth, or by minimumRaiseStep if that is more, which is slower than the way
    // down. From 6,000,000 a tenth is 600,000.
    const std::int64_t step = std::max(run.bitrate / 10, minimumRaiseStep);
    target = std::min(run.bitrate + step, run.maximumBitrate);
    run.fastDeliveries = 0;
  }
  if (target == run.bitrate) return;
  auto* queue = &queue_;
  // The answer is posted to the main queue, and the queue is captured on its own so that the
  // callback need not touch the engine to get there.
  auto settled = [weak = weak_from_this(), token = run.token, target, queue](std::int32_t status,
                                                                             std::int64_t inForce) {
    queue->post([weak, token, target, status, inForce] {
      if (auto self = weak.lock()) self->bitrateSettled(token, target, status, inForce);
    });
  };
  // A request refused at once leaves the rate as it was, and the next step is reckoned from there.
  if (run.encoder->setAverageBitrate(target, std::move(settled)) == 0) run.bitrate = target;
}

// A failure rolls the rate back only if it is still the one asked for. If 6,000,000 fails after
// 4,500,000 has been asked, the newer rate stands and its own answer settles it.
void CaptureEngine::bitrateSettled(std::uint64_t token, std::int64_t asked, std::int32_t status,
                                   std::int64_t inForce) {
  if (!run_ || run_->token != token) return;
  if (status == 0) {
    run_->bitrateInForce = inForce;
  } else if (run_->bitrate == asked) {
    // The change did not take: control goes on from the rate really in force.
    run_->bitrate = run_->bitrateInForce;
  }
}

void CaptureEngine::handleScreenFrame(ScreenFrame frame, std::uint64_t token) {
  if (!run_ || run_->token != token || !run_->active || !frame.image) return;
  if (frame.status != FrameStatus::complete && frame.status != FrameStatus::started) return;
  if (!std::isfinite(frame.pts)) return;
  ++frameCounts_.pictures;
  auto& run = *run_;
  // A picture with the same time as the last one counts as not newer and is dropped.
  if (run.lastPTS && !(frame.pts > *run.lastPTS)) {
    ++frameCounts_.notNewer;
    return;
  }
  // Only the newest picture waits. While 1.00 is being encoded 1.02 is kept; when 1.03 arrives it
  // takes the place and 1.02 is counted as replaced. This keeps the delay at one picture when the
  // encoder is slow.
  if (run.encoding) {
    if (run.pending && run.pending->pts >= frame.pts) {
      ++frameCounts_.notNewer;
      return;
    }
    if (run.pending) ++frameCounts_.replacedWhileEncoding;
    run.pending = std::move(frame);
    return;
  }
  encode(run, std::move(frame.image), frame.pts);
}

// Callers make sure that nothing is being encoded. The flag and the time are set before the
// encoder is called, so pictures arriving from then on are compared with this one.
void CaptureEngine::encode(Run& run, std::shared_ptr<const FrameImage> image, double pts) {
  ++frameCounts_.encoded;
  run.encoding = true;
  run.lastPTS = pts;
  const auto token = run.token;
  const auto codec = run.codec;
  auto* queue = &queue_;
  auto handler = [weak = weak_from_this(), token, codec, queue](std::int32_t status,
                                                                const core::EncodedSample* sample) {
    std::optional<core::VideoAccessUnit> unit;
    // The sample is converted inside the handler, so its pointer is not needed afterwards and only
    // the finished unit travels to the main queue.
    if (status == 0 && sample) unit = core::VideoAccessUnit::fromSampleBuffer(*sample, codec);
    queue->post([weak, unit = std::move(unit), status, token]() mutable {
      if (auto self = weak.lock()) self->handleEncodedOutput(std::move(unit), status, token);
    });
  };
  const auto status = run.encoder->encodeFrame(std::move(image), pts, run.needsKeyframe, std::move(handler));
  // A picture refused at once brings the run no result to wait for, so the flag is cleared here;
  // otherwise later pictures would wait for ever.
  if (status != 0) {
    run.encoding = false;
    reportRunFailure(encodeFailureText(status), token);
  }
}

// Takes one result, passes it on and then starts the waiting picture. The local copy of run_ keeps
// the run alive while callbacks may be replacing it. deliver returns false once the run is no
// longer current, and nothing more is done for it.
void CaptureEngine::handleEncodedOutput(std::optional<core::VideoAccessUnit> unit, std::int32_t status,
                                        std::uint64_t token) {
  auto run = run_;
  if (!run || run->token != token || !run->active) return;
  run->encoding = false;

  auto deliver = [&]() -> bool {
    if (status != 0) {
      reportRunFailure(encodeFailureText(status), token);
      return true;
    }
    // The encoder gave no usable picture though it reported no error. Later pictures may build on
    // the lost one, so a keyframe is asked for.
    if (!unit) {
      ++frameCounts_.undelivered;
      run->needsKeyframe = true;
      return true;
    }
    const bool hevc = run->codec != core::VideoCodec::h264;
    // HEVC, 4:4:4 included, needs a VPS besides SPS and PPS. A keyframe lacking one of its sets
    // does not settle the request for a keyframe.
    if (unit->keyframe && unit->sps && unit->pps && (!hevc || unit->vps)) {
      // Keyframes that repeat the announced sets bring no new description.
      if (run->configured && unit->vps == run->vps && unit->sps == run->sps && unit->pps == run->pps) {
        run->needsKeyframe = false;
      } else {
        run->vps = unit->vps;
        run->sps = unit->sps;
        run->pps = unit->pps;
        run->configured = true;
        auto description =
            hevc ? core::StreamDescription(run->width, run->height, run->sourceWidth, run->sourceHeight,
                                           run->codec, run->vps, *run->sps, *run->pps, run->generation)
                 : core::StreamDescription::h264(run->width, run->height, run->sourceWidth, run->sourceHeight,
                                                 *run->sps, *run->pps, run->generation);
        description.targetFPS = run->fps;
        description.targetBitrate = run->maximumBitrate;
        if (run->adaptive) description.reasons = run->reasons;
        // Goes out before the keyframe itself, so the receiver knows the stream before its first
        // picture.
        if (onConfiguration) onConfiguration(description);
        if (!isCurrentActive(run)) return false;
        run->needsKeyframe = false;
      }
    }
    // Nothing is sent before the first description or while a keyframe is owed; the picture is
    // counted and the next one is asked for as a keyframe.
    if (!run->configured || run->needsKeyframe) {
      ++frameCounts_.undelivered;
      run->needsKeyframe = true;
      return true;
    }
    core::VideoPacket packet;
    packet.generation = run->generation;
    packet.keyframe = unit->keyframe;
    packet.pts = unit->pts;
    packet.data = std::move(unit->data);
    if (onFrame) onFrame(packet);
    return isCurrentActive(run);
  };
  if (!deliver()) return;

  // The waiting picture is encoded after a reported failure too, as long as the run is still
  // active. Its place is emptied first, so newer pictures can wait there in turn.
  if (!isCurrentActive(run) || !run->pending) return;
  auto pending = std::move(*run->pending);
  run->pending.reset();
  if (pending.image) encode(*run, std::move(pending.image), pending.pts);
}

// Only reports: the run stays active and current, and ending it is up to whoever receives onError.
void CaptureEngine::reportRunFailure(const std::string& text, std::uint64_t token) {
  if (!run_ || run_->token != token || !run_->active) return;
  if (onError) onError(text);
}

// The engine deactivates a run before stopping its stream, so an end it brought about itself is
// not reported as a failure.
void CaptureEngine::handleStreamStopped(const std::string& description, std::uint64_t token) {
  reportRunFailure(description, token);
}

// Sound is dropped, and not even given to the encoder, until the run has announced its pictures.
// The run is checked again before each packet, because onAudio may have ended it.
void CaptureEngine::handleSoundBuffer(const AudioSampleBuffer& buffer, std::uint64_t token) {
  auto run = run_;
  if (!run || run->token != token || !run->active || !run->audio || !run->configured) return;
  const auto packets = SystemAudioPacketizer::packetize(buffer, run->generation, run->aacEncoder.get());
  for (const auto& packet : packets) {
    if (!isCurrentActive(run)) return;
    if (onAudio) onAudio(packet);
  }
}

}  // namespace kestrune
