#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <thread>

#include "platform/imagefile/ReducedPictureMessage.hpp"

namespace kestrune {
namespace {

namespace Message = ReducedPictureMessage;

WallpaperPicture gradient(int width, int height) {
  WallpaperPicture picture{width, height,
                           std::vector<std::uint32_t>(static_cast<std::size_t>(width) * height)};
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      picture.pixels[static_cast<std::size_t>(y) * width + x] =
          static_cast<std::uint32_t>((x * 255 / width) << 16 | (y * 255 / height) << 8 | 0x40);
  return picture;
}

// The host takes a decoder's reply only when it is exactly one whole picture
// within the bound: a decoder gone wrong cannot make it hold more, or read past
// what came.
TEST(ReducedPictureMessage, OnlyAWholeReplyWithinTheBoundIsTaken) {
  const auto picture = gradient(64, 40);
  const auto reply = Message::encode(picture);
  const auto taken = Message::parse(reply);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->width, 64);
  EXPECT_EQ(taken->height, 40);
  EXPECT_EQ(taken->pixels, picture.pixels);

  const auto withSize = [](std::uint32_t width, std::uint32_t height, std::size_t pixels) {
    core::Bytes bytes = {'K', 'P', 'I', 'C'};
    core::appendUInt32BigEndian(bytes, width);
    core::appendUInt32BigEndian(bytes, height);
    bytes.resize(bytes.size() + pixels * 4, 0x11);
    return bytes;
  };
  const auto side = static_cast<std::uint32_t>(Message::maximumSide);
  struct Case {
    const char* name;
    core::Bytes bytes;
  };
  const core::Bytes truncated(reply.begin(), reply.end() - 1);
  auto longer = reply;
  longer.push_back(0);
  auto wrongMagic = reply;
  wrongMagic[0] = 'X';
  const Case refused[] = {
      {"nothing", {}},
      {"a header alone", withSize(1, 1, 0)},
      {"one byte short", truncated},
      {"one byte more", longer},
      {"another magic", wrongMagic},
      {"no width", withSize(0, 10, 0)},
      {"no height", withSize(10, 0, 0)},
      {"wider than the bound", withSize(side + 1, 1, side + 1)},
      {"taller than the bound", withSize(1, side + 1, side + 1)},
      {"a size whose pixels overflow", withSize(0xFFFFFFFFu, 0xFFFFFFFFu, 1)},
  };
  for (const auto& c : refused) EXPECT_FALSE(Message::parse(c.bytes)) << c.name;

  // The largest picture is taken, its unused top byte cleared.
  const auto largest = Message::parse(withSize(side, side, static_cast<std::size_t>(side) * side));
  ASSERT_TRUE(largest);
  EXPECT_EQ(largest->pixels.front(), 0x00111111u);
}

// What the decoder program writes is the reply encode describes, byte for
// byte, with the unused top byte clear even when the picture's is set; and a
// reply larger than a pipe holds goes out whole.
TEST(ReducedPictureMessage, ASentReplyIsTheEncodedOne) {
  auto picture = gradient(300, 200);
  picture.pixels[7] |= 0xAB000000u;
  auto expected = Message::encode(picture);
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  core::Bytes received;
  std::thread reader([&] {
    std::uint8_t chunk[4096];
    for (ssize_t got; (got = ::read(ends[0], chunk, sizeof chunk)) > 0;)
      received.insert(received.end(), chunk, chunk + got);
    ::close(ends[0]);
  });
  const bool sent = Message::send(ends[1], picture);
  ::close(ends[1]);
  reader.join();
  EXPECT_TRUE(sent);
  EXPECT_EQ(received, expected);
  EXPECT_EQ(received[Message::headerBytes + 7 * 4 + 3], 0);

  ASSERT_EQ(::pipe(ends), 0);
  ::close(ends[0]);
  const auto previous = std::signal(SIGPIPE, SIG_IGN);
  EXPECT_FALSE(Message::send(ends[1], picture)) << "a reply nobody reads";
  std::signal(SIGPIPE, previous);
  ::close(ends[1]);
}

// Past the bound a picture is averaged down by a whole factor, its shape kept.
TEST(ReducedPictureMessage, APictureLargerThanTheBoundIsAveragedDown) {
  const auto big = gradient(4000, 2000);
  const auto reduced = Message::reduced(big);
  EXPECT_EQ(reduced.width, 1334);  // a factor of 3, the last column averaging what is left
  EXPECT_EQ(reduced.height, 667);
  EXPECT_EQ(reduced.pixels.size(), static_cast<std::size_t>(reduced.width) * reduced.height);
  // Each pixel the mean of its block: the first block's blue channel is constant.
  EXPECT_EQ(reduced.pixels[0] & 0xFF, 0x40u);
  const auto small = gradient(1920, 1080);
  EXPECT_EQ(Message::reduced(small).pixels, small.pixels);
}

}  // namespace
}  // namespace kestrune
