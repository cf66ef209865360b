// Real encoders and a real decoder agree with our access-unit form: frames
// encoded by x264/x265 go through the converter, are rebuilt into an Annex B
// stream from our access units and parameter sets alone, and FFmpeg decodes
// every frame of it at the right size.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

#include "core/video/EncodedSample.hpp"
#include "core/video/HEVCWireFormat.hpp"
#include "core/video/VideoAccessUnit.hpp"

using namespace kestrune::core;
namespace fs = std::filesystem;

// libx265 keeps some of its frame-filter buffers until process exit; that is
// not ours to fix, and it would fail a sanitizer run of this suite.
extern "C" const char* __lsan_default_suppressions() {
  // LeakSanitizer finds this function by its unmangled name, hence extern "C". Without the
  // sanitizer nothing calls it.
  return "leak:libx265.so\n";
}

namespace {

// Both tests ask for a keyframe interval of 5, so 12 frames have keyframes at 0, 5 and 10 and
// delta frames after each.
constexpr int frameCount = 12;
constexpr int width = 320;
constexpr int height = 240;

// Status is the exit code, or -1 when the command could not be started or was ended by a signal.
// Output holds stdout and stderr together.
struct CommandResult {
  int status = -1;
  std::string output;
};

// Every peer runs under `timeout` so that a hung tool cannot hang the suite.
CommandResult run(const std::string& command) {
  CommandResult result;
  const std::string bounded = "timeout 60 " + command + " 2>&1";
  FILE* pipe = popen(bounded.c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[4096];
  std::size_t read = 0;
  while ((read = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, read);
  const int status = pclose(pipe);
  // pclose returns a wait status, not an exit code, so it has to be unpacked. A command that runs
  // out of time yields 124, the code timeout itself exits with.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

bool hasEncoder(const std::string& name) {
  const auto listed = run("ffmpeg -hide_banner -encoders");
  // The spaces around the name make it match a whole column: libx264 is not taken for found when
  // just libx264rgb is listed.
  return listed.status == 0 && listed.output.find(" " + name + " ") != std::string::npos;
}

Bytes readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const fs::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A directory that lives as long as the object. When it cannot be made, path() stays empty, which
// users must check before they write to it.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "kestrune-au-XXXXXX").string();
    // mkdtemp replaces the X characters in the string it is given, so pattern holds the real name
    // afterwards.
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    // The overload with an error code keeps a failed removal from throwing out of a destructor.
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void appendStartCodeUnit(Bytes& out, ByteView unit) {
  appendRawBytes(out, Bytes{0, 0, 0, 1});
  appendRawBytes(out, unit);
}

// What a device does with our stream: parameter sets from the stream
// description before each keyframe, then the access unit's own units.
Bytes rebuildAnnexB(const std::vector<VideoAccessUnit>& units) {
  Bytes out;
  for (const auto& unit : units) {
    if (unit.keyframe) {
      // Only HEVC has a VPS, so it is optional here, while a keyframe unit must carry SPS and PPS.
      // A decoder needs them in the order VPS, SPS, PPS, ahead of the picture that refers to them.
      if (unit.vps) appendStartCodeUnit(out, *unit.vps);
      appendStartCodeUnit(out, *unit.sps);
      appendStartCodeUnit(out, *unit.pps);
    }
    // The unit's data carries a length before each NAL unit; each length is replaced by a start
    // code on the way out.
    const auto nals = EncodedSample::splitNalUnits(unit.data, EncodedSample::Framing::lengthPrefixed);
    EXPECT_TRUE(nals);
    if (!nals) continue;
    for (const ByteView nal : *nals) appendStartCodeUnit(out, nal);
  }
  return out;
}

bool isKeyframeUnit(VideoCodec codec, ByteView nal) {
  // The low five bits of an H.264 header byte are the type, and 5 is an IDR slice: 0x65 & 0x1F =
  // 5. HEVC counts the types 16 to 23 as random access pictures. The first byte is read unchecked,
  // so the unit must not be empty.
  if (codec == VideoCodec::h264) return (nal[0] & 0x1F) == 5;
  const auto type = HEVCWireFormat::nalType(nal[0]);
  return type >= 16 && type <= 23;
}

bool isAccessUnitDelimiter(VideoCodec codec, ByteView nal) {
  // The delimiter has type 9 in H.264 and 35 in HEVC. Like isKeyframeUnit, this needs a unit of at
  // least one byte.
  return codec == VideoCodec::h264 ? (nal[0] & 0x1F) == 9 : HEVCWireFormat::nalType(nal[0]) == 35;
}

struct Probe {
  int width = 0;
  int height = 0;
  int frames = 0;
};

// -count_frames makes ffprobe decode the stream and count, since a raw stream states no length.
// The answer is one line such as 320,240,12.
Probe probe(const fs::path& file) {
  const auto result =
      run("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
          "stream=width,height,nb_read_frames -of csv=p=0 '" +
          file.string() + "'");
  Probe probe;
  EXPECT_EQ(result.status, 0) << result.output;
  // stderr is mixed into the output, so a message ahead of the numbers makes the scan stop short
  // of three and fails with the text shown.
  EXPECT_EQ(std::sscanf(result.output.c_str(), "%d,%d,%d", &probe.width, &probe.height, &probe.frames), 3)
      << result.output;
  return probe;
}

// Decodes every frame; any complaint of the decoder counts as a failure.
std::string decodeErrors(const fs::path& file) {
  // The explode and -xerror options turn damage the decoder would normally conceal into a failure.
  // The null output discards the pictures.
  const auto result = run("ffmpeg -hide_banner -nostdin -v error -xerror -err_detect explode -i '" +
                          file.string() + "' -f null -");
  // An empty string means success. A non-zero exit is never empty, even if the tool printed
  // nothing.
  return result.status == 0 ? result.output : "exit " + std::to_string(result.status) + ": " + result.output;
}

std::string frameHashes(const fs::path& file) {
  // framemd5 writes one line with a hash for each decoded frame; grep drops the header lines,
  // which start with a number sign.
  const auto result =
      run("ffmpeg -hide_banner -nostdin -v error -i '" + file.string() + "' -f framemd5 - | grep -v '^#'");
  EXPECT_EQ(result.status, 0) << result.output;
  return result.output;
}

void expectDecodesCompletely(const fs::path& rebuilt, int expectedFrames) {
  EXPECT_EQ(decodeErrors(rebuilt), "");
  const Probe p = probe(rebuilt);
  EXPECT_EQ(p.width, width);
  EXPECT_EQ(p.height, height);
  EXPECT_EQ(p.frames, expectedFrames);
}

// The format serves both as ffmpeg's muxer name and as the file extension. The params differ by
// suite: the command-line one holds option name and value, "x264-params aud=1", while the library
// one holds the value alone.
struct CodecCase {
  const char* encoder;
  VideoCodec codec;
  const char* format;
  std::string params;
};

class AccessUnitInterop : public ::testing::TestWithParam<CodecCase> {};

// The command-line encoder writes one Annex B stream with the parameter sets
// in-band; access unit delimiters mark where each frame begins.
TEST_P(AccessUnitInterop, CommandLineAnnexBStreamSurvivesTheWireForm) {
  const CodecCase& c = GetParam();
  if (!hasEncoder(c.encoder)) GTEST_SKIP() << "ffmpeg with " << c.encoder << " is not installed";
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const fs::path original = dir.path() / (std::string("original.") + c.format);
  // The dash at the end of the string before c.params turns them into an option: "-" and
  // "x264-params aud=1" give "-x264-params aud=1". The zerolatency tuning avoids reordered frames,
  // so stream order is also display order.
  const auto encoded =
      run("ffmpeg -hide_banner -nostdin -v error -f lavfi -i testsrc2=size=320x240:rate=30 "
          "-frames:v " +
          std::to_string(frameCount) + " -c:v " + c.encoder + " -preset ultrafast -tune zerolatency -g 5 -" +
          c.params + " -f " + c.format + " -y '" + original.string() + "'");
  ASSERT_EQ(encoded.status, 0) << encoded.output;

  const Bytes stream = readFile(original);
  // The units are views into stream, which must therefore outlive nals and frames.
  const auto nals = EncodedSample::splitNalUnits(stream, EncodedSample::Framing::annexB);
  ASSERT_TRUE(nals);
  std::vector<std::vector<ByteView>> frames;
  for (const ByteView nal : *nals) {
    // A delimiter opens a new frame, and units up to the next one join it. The test for an empty
    // list gives a unit ahead of the first delimiter a frame to go into.
    if (isAccessUnitDelimiter(c.codec, nal) || frames.empty()) frames.emplace_back();
    frames.back().push_back(nal);
  }
  ASSERT_EQ(frames.size(), static_cast<std::size_t>(frameCount));

  std::vector<VideoAccessUnit> units;
  int keyframes = 0;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    Bytes packet;
    bool keyframe = false;
    for (const ByteView nal : frames[i]) {
      // Puts the start codes back, so the converter sees one frame in the form an encoder would
      // hand it over.
      appendStartCodeUnit(packet, nal);
      // A frame may consist of several slices and other units; one keyframe slice is enough to
      // make it a keyframe.
      keyframe = keyframe || isKeyframeUnit(c.codec, nal);
    }
    keyframes += keyframe ? 1 : 0;
    // The empty argument is the extradata: here the parameter sets travel in the packet itself.
    // The time is in seconds, so frame 15 lies at 0.5.
    const auto sample = EncodedSample::fromEncoderOutput(c.codec, EncodedSample::Framing::annexB, packet, {},
                                                         static_cast<double>(i) / 30.0, keyframe);
    ASSERT_TRUE(sample) << "frame " << i;
    const auto unit = VideoAccessUnit::fromSampleBuffer(*sample, c.codec);
    ASSERT_TRUE(unit) << "frame " << i;
    EXPECT_EQ(unit->keyframe, keyframe);
    units.push_back(*unit);
  }
  EXPECT_TRUE(units.front().keyframe);
  // A second keyframe matters because rebuildAnnexB then repeats the parameter sets in the middle
  // of the stream, not just at its start.
  EXPECT_GE(keyframes, 2);

  const fs::path rebuilt = dir.path() / (std::string("rebuilt.") + c.format);
  writeFile(rebuilt, rebuildAnnexB(units));
  expectDecodesCompletely(rebuilt, frameCount);
  // Nothing of the picture is lost on the way: every frame decodes to the same pixels.
  EXPECT_EQ(frameHashes(rebuilt), frameHashes(original));
}

// aud=1 is essential, as the test splits frames at the delimiters. The last argument names each
// case after its encoder.
INSTANTIATE_TEST_SUITE_P(Encoders, AccessUnitInterop,
                         ::testing::Values(CodecCase{"libx264", VideoCodec::h264, "h264",
                                                     "x264-params aud=1"},
                                           CodecCase{"libx265", VideoCodec::hevc, "hevc",
                                                     "x265-params aud=1:open-gop=0:log-level=error"}),
                         [](const auto& info) { return std::string(info.param.encoder); });

// The capture engine's own configuration: libavcodec with a global header and
// annexb=0, so packets carry 4-byte lengths and the parameter sets sit in
// extradata only.
struct CodecContextDeleter {
  // The free functions want the address of a pointer so they can null it; here that is the
  // deleter's own copy.
  void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct FrameDeleter {
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct PacketDeleter {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};

class LengthPrefixedEncoder : public ::testing::TestWithParam<CodecCase> {};

TEST_P(LengthPrefixedEncoder, ExtradataParameterSetsReachTheDecoder) {
  const CodecCase& c = GetParam();
  av_log_set_level(AV_LOG_ERROR);
  const AVCodec* encoder = avcodec_find_encoder_by_name(c.encoder);
  if (encoder == nullptr) GTEST_SKIP() << "libavcodec has no " << c.encoder;
  std::unique_ptr<AVCodecContext, CodecContextDeleter> context(avcodec_alloc_context3(encoder));
  ASSERT_TRUE(context);
  context->width = width;
  context->height = height;
  context->pix_fmt = AV_PIX_FMT_YUV420P;
  // With a time base of 1/30 the frame number itself is the timestamp, and pts / 30.0 below gives
  // seconds.
  context->time_base = AVRational{1, 30};
  context->framerate = AVRational{30, 1};
  context->gop_size = 5;
  // Without B-frames packets leave in the order the frames went in.
  context->max_b_frames = 0;
  // This flag and the private options below must be set before avcodec_open2, which reads them and
  // fills extradata.
  context->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  av_opt_set(context->priv_data, "preset", "ultrafast", 0);
  av_opt_set(context->priv_data, "tune", "zerolatency", 0);
  if (c.codec == VideoCodec::h264) {
    av_opt_set(context->priv_data, "x264-params", c.params.c_str(), 0);
  } else {
    av_opt_set(context->priv_data, "x265-params", c.params.c_str(), 0);
  }
  ASSERT_EQ(avcodec_open2(context.get(), encoder, nullptr), 0);
  // A view of memory the context owns, so the context has to stay alive until the last packet is
  // converted.
  const ByteView extradata(context->extradata, static_cast<std::size_t>(context->extradata_size));
  ASSERT_FALSE(extradata.empty());

  std::unique_ptr<AVFrame, FrameDeleter> frame(av_frame_alloc());
  std::unique_ptr<AVPacket, PacketDeleter> packet(av_packet_alloc());
  frame->format = AV_PIX_FMT_YUV420P;
  frame->width = width;
  frame->height = height;
  // Allocates planes from the format and size set just above, which must come first. The 0 lets
  // libavutil choose the alignment.
  ASSERT_EQ(av_frame_get_buffer(frame.get(), 0), 0);

  std::vector<VideoAccessUnit> units;
  // Takes packets until the encoder has none ready, which may be none at all or several after one
  // frame. The same AVPacket is reused, so it is released at the end of each round, after the unit
  // has been stored.
  auto drain = [&]() {
    while (avcodec_receive_packet(context.get(), packet.get()) == 0) {
      const bool keyframe = (packet->flags & AV_PKT_FLAG_KEY) != 0;
      const auto sample =
          EncodedSample::fromEncoderOutput(c.codec, EncodedSample::Framing::lengthPrefixed,
                                           ByteView(packet->data, static_cast<std::size_t>(packet->size)),
                                           extradata, static_cast<double>(packet->pts) / 30.0, keyframe);
      EXPECT_TRUE(sample) << "packet " << units.size();
      if (sample) {
        const auto unit = VideoAccessUnit::fromSampleBuffer(*sample, c.codec);
        EXPECT_TRUE(unit) << "packet " << units.size();
        if (unit) units.push_back(*unit);
      }
      av_packet_unref(packet.get());
    }
  };
  for (int i = 0; i < frameCount; ++i) {
    // The encoder may still hold a reference to the last picture's buffer. This call makes a
    // private copy in that case, so writing the next picture does not change the earlier one.
    ASSERT_EQ(av_frame_make_writable(frame.get()), 0);
    // A moving gradient, so that delta frames carry real motion.
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x)
        frame->data[0][y * frame->linesize[0] + x] = static_cast<std::uint8_t>(x + y + i * 7);
    for (int y = 0; y < height / 2; ++y)
      for (int x = 0; x < width / 2; ++x) {
        // In 4:2:0 the two chroma planes have half the width and height, 160 by 120 here.
        frame->data[1][y * frame->linesize[1] + x] = static_cast<std::uint8_t>(128 + y - i);
        frame->data[2][y * frame->linesize[2] + x] = static_cast<std::uint8_t>(64 + x + i);
      }
    frame->pts = i;
    ASSERT_EQ(avcodec_send_frame(context.get(), frame.get()), 0);
    drain();
  }
  // A null frame tells the encoder that the input has ended; the drain after it collects packets
  // it was still holding back.
  ASSERT_EQ(avcodec_send_frame(context.get(), nullptr), 0);
  drain();

  ASSERT_EQ(units.size(), static_cast<std::size_t>(frameCount));
  EXPECT_TRUE(units.front().keyframe);
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const fs::path rebuilt = dir.path() / (std::string("rebuilt.") + c.format);
  writeFile(rebuilt, rebuildAnnexB(units));
  expectDecodesCompletely(rebuilt, frameCount);
}

// No delimiters are asked for here: each packet is already one frame, so nothing has to be split.
INSTANTIATE_TEST_SUITE_P(Encoders, LengthPrefixedEncoder,
                         ::testing::Values(CodecCase{"libx264", VideoCodec::h264, "h264", "annexb=0"},
                                           CodecCase{"libx265", VideoCodec::hevc, "hevc",
                                                     "annexb=0:open-gop=0:log-level=error"}),
                         [](const auto& info) { return std::string(info.param.encoder); });

}  // namespace
