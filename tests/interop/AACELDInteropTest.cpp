// Our AAC-ELD packets through an independent decoder: libavcodec's floating-point AAC decoder,
// driven directly (not through AACELDDecoder), configured only by the AudioSpecificConfig.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "core/codec/aaceld/AACELDDecoder.hpp"
#include "core/codec/aaceld/AACELDEncoder.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/mem.h>
}

using namespace kestrune::core;

namespace {

// At 48,000 frames a second a packet of 480 frames lasts 10 ms, so 100 packets make a second. The
// packet counts, byte budgets and timecodes below rest on this.
constexpr int kRate = 48'000;
constexpr double kPi = std::numbers::pi;

// A half-open range of frames, begin included and end not. One frame is a left and a right sample.
struct Segment {
  std::string name;
  int begin;  // frames
  int end;
};

// 10 s: tones, a sweep, noise bursts, silence, and tones that start abruptly.
struct TestSignal {
  std::vector<std::int16_t> pcm;  // interleaved
  std::vector<Segment> segments;
};

// Fills the buffer with zeros first, so the silent parts are simply the frames that put() never
// touches.
TestSignal makeSignal() {
  TestSignal signal;
  const int frames = 10 * kRate;
  signal.pcm.assign(static_cast<std::size_t>(frames) * 2, 0);
  // The fixed seed gives the same noise in each run with a given standard library, so a failure
  // can be repeated.
  std::mt19937 random(2024);
  std::normal_distribution<double> noise(0.0, 0.15);
  // Clamping comes before scaling because the noise has no upper bound. Full scale then maps to
  // 32,767 or -32,767, and the cast to 16 bits cannot overflow.
  auto put = [&](int i, double left, double right) {
    signal.pcm[2 * i] = static_cast<std::int16_t>(std::lround(std::clamp(left, -1.0, 1.0) * 32'767));
    signal.pcm[2 * i + 1] = static_cast<std::int16_t>(std::lround(std::clamp(right, -1.0, 1.0) * 32'767));
  };
  for (int i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / kRate;
    if (t < 2.0) {
      put(i, 0.3 * std::sin(2 * kPi * 440 * t) + 0.1 * std::sin(2 * kPi * 3'000 * t),
          0.25 * std::sin(2 * kPi * 660 * t) + 0.05 * std::sin(2 * kPi * 7'500 * t));
    } else if (t < 5.0) {
      // Exponential sweep 50 Hz -> 16 kHz over 3 s; the right channel follows the left closely.
      const double span = 3.0, ratio = 16'000.0 / 50.0, u = t - 2.0;
      // The phase is the integral of the frequency 50 * ratio^(u / span). With ratio 320 the
      // frequency is 50 Hz at u = 0 and 50 * 320 = 16,000 Hz at u = 3. Putting the momentary
      // frequency straight into sin(2 * pi * f * t) would sweep too fast.
      const double phase = 2 * kPi * 50 * span / std::log(ratio) * (std::pow(ratio, u / span) - 1);
      put(i, 0.4 * std::sin(phase), 0.3 * std::sin(phase + 0.2));
    } else if (t < 7.0) {
      // Slots of 100 ms alternate between noise and zeros: t = 5.05 gives slot 0 and sounds, t =
      // 5.15 gives slot 1 and stays silent. The last slot, 19, is a silent one, so the noise ends
      // at 6.9 s.
      const bool burst = static_cast<int>((t - 5.0) * 10) % 2 == 0;
      if (burst) put(i, noise(random), noise(random));
    } else if (t < 8.0) {
      // silence
    } else {
      put(i, 0.2 * std::sin(2 * kPi * 261.63 * t) + 0.2 * std::sin(2 * kPi * 329.63 * t),
          0.2 * std::sin(2 * kPi * 392.0 * t) + 0.1 * std::sin(2 * kPi * 1'046.5 * t));
    }
  }
  // These bounds repeat the time limits of the loop above; change both together, or the SNR is
  // taken over the wrong sound.
  signal.segments = {{"tones", 0, 2 * kRate},
                     {"sweep", 2 * kRate, 5 * kRate},
                     {"noise bursts", 5 * kRate, 7 * kRate},
                     {"silence", 7 * kRate, 8 * kRate},
                     {"chord", 8 * kRate, 10 * kRate}};
  return signal;
}

// Owns the codec context and one packet and one frame that are reused for each call. Check
// opened() before decode(), which uses all three without testing them.
class LibavcodecDecoder {
 public:
  LibavcodecDecoder() {
    const AVCodec* codec = avcodec_find_decoder_by_name("aac");
    if (codec == nullptr) return;
    context_ = avcodec_alloc_context3(codec);
    // The context takes ownership of extradata and frees it with libav's allocator, so it must
    // come from av_mallocz. The zeroed padding is required because libavcodec's bit readers may
    // read past the end of the data.
    context_->extradata = static_cast<std::uint8_t*>(av_mallocz(4 + AV_INPUT_BUFFER_PADDING_SIZE));
    std::memcpy(context_->extradata, AACELDDecoder::audioSpecificConfig.data(), 4);
    context_->extradata_size = 4;
    context_->sample_rate = kRate;
    opened_ = avcodec_open2(context_, codec, nullptr) >= 0;
    packet_ = av_packet_alloc();
    frame_ = av_frame_alloc();
  }
  ~LibavcodecDecoder() {
    // The free functions accept a pointer to null, so this also holds when the constructor
    // returned early for want of the codec.
    av_frame_free(&frame_);
    av_packet_free(&packet_);
    avcodec_free_context(&context_);
  }
  bool opened() const { return opened_; }

  // Appends the decoded float samples (interleaved, full scale 1.0); false on any error.
  bool decode(const Bytes& bytes, std::vector<float>& out) {
    // av_new_packet allocates the padding behind the payload that the decoder needs; the caller's
    // bytes have no such guarantee, hence the copy.
    if (av_new_packet(packet_, static_cast<int>(bytes.size())) < 0) return false;
    std::memcpy(packet_->data, bytes.data(), bytes.size());
    const int sent = avcodec_send_packet(context_, packet_);
    // The decoder holds its own reference to the data by now, so the packet can be emptied for the
    // next call whether or not sending worked.
    av_packet_unref(packet_);
    if (sent < 0) return false;
    // One packet must give one frame at once. A decoder that asks for more input first counts as
    // an error here.
    if (avcodec_receive_frame(context_, frame_) < 0) return false;
    // FLTP is planar: each channel has its own array, which the loop below interleaves. The format
    // is checked before the planes are read as floats.
    const bool good = frame_->nb_samples == 480 && frame_->ch_layout.nb_channels == 2 &&
                      frame_->format == AV_SAMPLE_FMT_FLTP && frame_->sample_rate == kRate;
    if (good) {
      const auto* left = reinterpret_cast<const float*>(frame_->extended_data[0]);
      const auto* right = reinterpret_cast<const float*>(frame_->extended_data[1]);
      for (int i = 0; i < frame_->nb_samples; ++i) {
        out.push_back(left[i]);
        out.push_back(right[i]);
      }
    }
    av_frame_unref(frame_);
    return good;
  }

 private:
  AVCodecContext* context_ = nullptr;
  AVPacket* packet_ = nullptr;
  AVFrame* frame_ = nullptr;
  bool opened_ = false;
};

// A packet that fails to decode is still kept in packets but adds nothing to decoded, so the two
// line up only while errors is 0.
struct RunResult {
  std::vector<Bytes> packets;
  std::vector<float> decoded;
  int errors = 0;
};

// Encodes the whole signal and decodes each packet as soon as it appears, so both codecs keep
// their state across the stream.
RunResult run(const TestSignal& signal, std::uint32_t bitrate) {
  RunResult result;
  auto encoder = AACELDEncoder::create(bitrate);
  EXPECT_TRUE(encoder.hasValue());
  LibavcodecDecoder decoder;
  EXPECT_TRUE(decoder.opened());
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(signal.pcm.data());
  const std::size_t total = signal.pcm.size() * 2;
  // Capture-sized pieces, as the system sound arrives.
  for (std::size_t offset = 0; offset < total; offset += 1'024 * 4) {
    // A stereo frame of 16-bit samples is 4 bytes. The 1,920,000 bytes make 468 full pieces of
    // 4,096 and a last one of 3,072. Pieces of 1,024 frames do not divide into packets of 480, so
    // the encoder has to carry a remainder from call to call.
    const std::size_t size = std::min<std::size_t>(1'024 * 4, total - offset);
    for (Bytes& packet : (*encoder)->encode(ByteView(bytes + offset, size))) {
      // Decoding comes before the move below, which leaves the packet's bytes gone.
      if (!decoder.decode(packet, result.decoded)) ++result.errors;
      result.packets.push_back(std::move(packet));
    }
  }
  return result;
}

// SNR in dB of one segment, the decoded stream aligned for the encoder's delay, leaving out
// 20 ms at both ends where the neighbouring segments ring in.
double segmentSNR(const TestSignal& signal, const std::vector<float>& decoded, const Segment& segment) {
  double power = 0, error = 0;
  const int margin = kRate / 50;
  for (int i = segment.begin + margin; i < segment.end - margin; ++i) {
    // Input frame i comes out delayFrames later. Without this shift even a perfect codec would
    // score badly, since the two waves would be out of step.
    const std::size_t out = static_cast<std::size_t>(i + AACELDEncoder::delayFrames);
    // The delay pushes the tail of the last segment past the end of the decoded stream; those
    // frames are left out of both sums.
    if (2 * out + 1 >= decoded.size()) break;
    for (int channel = 0; channel < 2; ++channel) {
      // Dividing by 32,768 brings 16-bit samples to the decoder's scale, where full scale is 1.0.
      const double expected = signal.pcm[2 * i + channel] / 32'768.0;
      const double actual = decoded[2 * out + channel];
      power += expected * expected;
      error += (expected - actual) * (expected - actual);
    }
  }
  // An error energy of a thousandth of the signal's gives 30 dB. The floor avoids a division by
  // zero for an exact match. Silence has no power and so gives minus infinity, which the callers
  // never hold against a limit.
  return 10 * std::log10(power / std::max(error, 1e-30));
}

// A minimal Matroska file: one A_AAC track whose CodecPrivate is the AudioSpecificConfig and
// one cluster with a SimpleBlock per packet, so that the ffmpeg tool reads the stream the way
// any container-fed decoder would.
class MatroskaWriter {
 public:
  // Builds the file from the inside out: an element's size stands before its payload, so each
  // payload must be complete before it is wrapped.
  static Bytes write(const std::vector<Bytes>& packets) {
    Bytes header =
        element(0x1A45DFA3, concat({uintElement(0x4286, 1), uintElement(0x42F7, 1), uintElement(0x42F2, 4),
                                    uintElement(0x42F3, 8), stringElement(0x4282, "matroska"),
                                    uintElement(0x4287, 4), uintElement(0x4285, 2)}));
    Bytes info =
        element(0x1549A966, concat({uintElement(0x2AD7B1, 1'000'000), stringElement(0x4D80, "interop-test"),
                                    stringElement(0x5741, "interop-test")}));
    Bytes audio = element(0xE1, concat({floatElement(0xB5, kRate), uintElement(0x9F, 2)}));
    const auto& config = AACELDDecoder::audioSpecificConfig;
    Bytes track = element(0xAE, concat({uintElement(0xD7, 1), uintElement(0x73C5, 1), uintElement(0x83, 2),
                                        stringElement(0x86, "A_AAC"),
                                        element(0x63A2, Bytes(config.begin(), config.end())), audio}));
    Bytes tracks = element(0x1654AE6B, track);
    std::vector<Bytes> cluster = {uintElement(0xE7, 0)};
    for (std::size_t i = 0; i < packets.size(); ++i) {
      // The time of a block is a signed 16-bit offset from its cluster. The 1,000 packets of the
      // test signal end at 9,990 ms and fit in one cluster; beyond 32,767 ms a second cluster
      // would be needed.
      const auto timecode = static_cast<std::uint16_t>(i * 10);  // milliseconds, 480 frames each
      // The timecode goes out high byte first: packet 300 lies at 3,000 ms, or 0x0BB8, and is
      // written as 0B B8.
      Bytes block = {0x81, static_cast<std::uint8_t>(timecode >> 8), static_cast<std::uint8_t>(timecode),
                     0x80};
      block.insert(block.end(), packets[i].begin(), packets[i].end());
      cluster.push_back(element(0xA3, block));
    }
    Bytes segment = element(0x18538067, concat({info, tracks, element(0x1F43B675, concat(cluster))}));
    return concat({header, segment});
  }

 private:
  static Bytes concat(const std::vector<Bytes>& parts) {
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
  }
  // Writes id, size and payload. Ids are passed with their length marker bits in place, so they
  // are copied as they are, without the leading zero bytes: 0xA3 takes one byte, 0x4286 takes two.
  static Bytes element(std::uint32_t id, const Bytes& payload) {
    Bytes out;
    for (int shift = 24; shift >= 0; shift -= 8)
      if ((id >> shift) != 0) out.push_back(static_cast<std::uint8_t>(id >> shift));
    // Sizes as 8-byte variable-length integers: simple and always wide enough.
    const std::uint64_t size = payload.size();
    // The leading 0x01 announces a size of eight bytes in all, and seven bytes of value follow. A
    // payload of 300 bytes gives 01 00 00 00 00 00 01 2C.
    out.push_back(0x01);
    for (int shift = 48; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(size >> shift));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
  }
  // Uses eight bytes, high byte first, whatever the value; EBML allows leading zeros in an
  // integer.
  static Bytes uintElement(std::uint32_t id, std::uint64_t value) {
    Bytes payload;
    for (int shift = 56; shift >= 0; shift -= 8) payload.push_back(static_cast<std::uint8_t>(value >> shift));
    return element(id, payload);
  }
  static Bytes floatElement(std::uint32_t id, double value) {
    std::uint64_t bits;
    // Copying the bits keeps the double's representation, and the shifts then put it in big-endian
    // order on any host.
    std::memcpy(&bits, &value, sizeof(bits));
    Bytes payload;
    for (int shift = 56; shift >= 0; shift -= 8) payload.push_back(static_cast<std::uint8_t>(bits >> shift));
    return element(id, payload);
  }
  static Bytes stringElement(std::uint32_t id, const std::string& text) {
    return element(id, Bytes(text.begin(), text.end()));
  }
};

}  // namespace

// The parameter is the bitrate in bits per second.
class AACELDInterop : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(AACELDInterop, LibavcodecDecodesEveryPacketFaithfully) {
  const std::uint32_t bitrate = GetParam();
  const TestSignal signal = makeSignal();
  const RunResult result = run(signal, bitrate);

  EXPECT_EQ(result.errors, 0);
  // 480,000 frames at 480 a packet make exactly 1,000 packets. These two checks are fatal because
  // the index arithmetic further down relies on full-length output.
  ASSERT_EQ(result.packets.size(), 1'000u);
  ASSERT_EQ(result.decoded.size(), 1'000u * 480 * 2);

  // Bytes per packet: the bitrate divided by 100 packets a second and by 8 bits. 64,000 bit/s
  // gives 80 bytes, 24,000 gives 30.
  const double budgetBytes = bitrate / 800.0;
  std::size_t largest = 0, total = 0, busyTotal = 0, busyCount = 0;
  for (std::size_t i = 0; i < result.packets.size(); ++i) {
    const std::size_t size = result.packets[i].size();
    largest = std::max(largest, size);
    total += size;
    // Packets that carry the tones, sweep and chord: the encoder has something to spend on.
    const double second = static_cast<double>(i) / 100.0;
    // Leaves out noise and silence, and the first 100 ms of the chord while the rate settles after
    // the silence. That keeps packets 0 to 499 and 810 to 999, 690 in all.
    if (second < 5.0 || second >= 8.1) {
      busyTotal += size;
      ++busyCount;
    }
  }
  EXPECT_LE(largest, AACELDEncoder::maximumOutputPacketSize);
  // Single packets may borrow up to twice the budget, while the average may exceed it by a tenth:
  // at 64,000 bit/s that is 160 bytes for one packet and 88 on average.
  EXPECT_LE(static_cast<double>(largest), 2 * budgetBytes);
  EXPECT_LE(static_cast<double>(total) / result.packets.size(), budgetBytes * 1.1);
  const double busyAverage = static_cast<double>(busyTotal) / busyCount;
  // This bound works both ways: an encoder that leaves a tenth of its budget unspent on busy sound
  // fails as well.
  EXPECT_NEAR(busyAverage, budgetBytes, budgetBytes * 0.1);

  std::string report;
  for (const Segment& segment : signal.segments) {
    const double snr = segmentSNR(signal, result.decoded, segment);
    report += segment.name + " " + std::to_string(snr) + " dB; ";
    // Below 64,000 bit/s the SNR is reported but not judged, and the noise bursts are not judged
    // at any rate.
    if (bitrate >= 64'000 &&
        (segment.name == "tones" || segment.name == "sweep" || segment.name == "chord")) {
      EXPECT_GE(snr, 30.0) << segment.name;
    }
  }
  // Silence comes out as silence once the bursts before it have rung out.
  double silencePeak = 0;
  // Starts 100 ms into the silence and stops 20 ms before the chord, so neither neighbour's
  // ringing counts.
  for (int i = 7 * kRate + kRate / 10; i < 8 * kRate - kRate / 50; ++i)
    for (int channel = 0; channel < 2; ++channel)
      silencePeak = std::max(
          silencePeak,
          std::abs(static_cast<double>(result.decoded[2 * (i + AACELDEncoder::delayFrames) + channel])));
  // The peak must stay below one step of a 16-bit sample.
  EXPECT_LT(silencePeak * 32'768, 1.0);
  std::printf("%u bit/s: average %.1f bytes (budget %.1f, busy %.1f), largest %zu; %s\n", bitrate,
              static_cast<double>(total) / result.packets.size(), budgetBytes, busyAverage, largest,
              report.c_str());
}

INSTANTIATE_TEST_SUITE_P(Bitrates, AACELDInterop, ::testing::Values(24'000u, 64'000u, 128'000u, 256'000u));

// The ffmpeg tool, fed a Matroska file that carries only the AudioSpecificConfig and the raw
// packets, decodes the whole stream without a complaint and to the same sound.
TEST(AACELDInteropTool, FfmpegDecodesTheStreamFromAContainer) {
  // The shell returns a non-zero status when it cannot find the tool, so a missing ffmpeg skips
  // the test instead of failing it.
  if (std::system("ffmpeg -version >/dev/null 2>&1") != 0) GTEST_SKIP() << "the ffmpeg tool is not installed";
  const TestSignal signal = makeSignal();
  const RunResult result = run(signal, 64'000);
  ASSERT_EQ(result.errors, 0);

  // The process id keeps test processes that run at the same time out of each other's files.
  const auto directory = std::filesystem::temp_directory_path() /
                         ("aac-eld-interop-" + std::to_string(static_cast<long>(::getpid())));
  std::filesystem::create_directories(directory);
  const auto input = directory / "stream.mkv", output = directory / "decoded.f32",
             log = directory / "ffmpeg.log";
  {
    const Bytes file = MatroskaWriter::write(result.packets);
    // The stream is a temporary that closes at the end of this statement, so the file is complete
    // on disk before ffmpeg opens it.
    std::ofstream(input, std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
  }
  // With the log level at error, ffmpeg writes nothing to stderr on a good run, so the log file
  // must stay empty. -nostdin keeps it from reading the terminal of the test run.
  const std::string command = "ffmpeg -nostdin -v error -i '" + input.string() +
                              "' -f f32le -c:a pcm_f32le '" + output.string() + "' 2>'" + log.string() + "'";
  const int status = std::system(command.c_str());
  std::ifstream logStream(log);
  const std::string complaints((std::istreambuf_iterator<char>(logStream)), std::istreambuf_iterator<char>());
  std::ifstream decodedStream(output, std::ios::binary);
  // One float more than expected, so output that is too long shows up as a wrong size instead of
  // being cut to the right one.
  std::vector<float> decoded(result.decoded.size() + 1);
  decodedStream.read(reinterpret_cast<char*>(decoded.data()),
                     static_cast<std::streamsize>(decoded.size() * sizeof(float)));
  decoded.resize(static_cast<std::size_t>(decodedStream.gcount()) / sizeof(float));
  // Everything needed is in memory by now. Removing the directory before the checks means a fatal
  // failure leaves nothing behind.
  std::filesystem::remove_all(directory);

  EXPECT_EQ(status, 0);
  EXPECT_EQ(complaints, "");
  ASSERT_EQ(decoded.size(), result.decoded.size());
  for (const Segment& segment : signal.segments)
    if (segment.name == "tones" || segment.name == "sweep" || segment.name == "chord") {
      // The same limit as for the directly driven decoder at this bitrate. segmentSNR assumes the
      // same delay, so a tool that dropped or added samples at the start would fail here.
      EXPECT_GE(segmentSNR(signal, decoded, segment), 30.0) << segment.name;
    }
}
