/*
 * Tests the start decisions, the placement record and the receiving side of the hand-off as plain
 * functions, with no window, registry or socket. Most tests are tables or boundary values: the
 * last input that is accepted next to the first that is refused. Collect and Units build the raw
 * inputs, an argv array and UTF-16 bytes, that the tested functions take.
 */
#include "window/launch.h"

#include <gtest/gtest.h>

#include "window/placement.h"
#include "window/single_instance.h"

namespace vantora::window {
namespace {

// The pointers refer into `argv_text`, which is taken by value and so lives until the call
// returns. The first entry stands for the program name and is not in the result.
std::vector<std::string> Collect(std::vector<std::string> argv_text) {
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  return CollectArguments(static_cast<int>(argv.size()), argv.data());
}

TEST(LaunchTest, ArgumentsKeepTheirPlacesAndDropInvalidText) {
  // The two bytes that are not UTF-8 and the truly empty argument both come out empty, each in its
  // own place.
  EXPECT_EQ(Collect({"vantora_client", "a", "b c", "\xff\xfe", ""}),
            (std::vector<std::string>{"a", "b c", "", ""}));
  // 32767 UTF-16 units are kept; a cut through a surrogate pair leaves nothing.
  std::string long_ascii(40000, 'x');
  EXPECT_EQ(Collect({"p", long_ascii})[0].size(), 32767u);
  std::string pairs;
  // After 16383 pairs 32766 units are used; the last pair needs two and only one is left, so the
  // whole argument is dropped.
  for (int i = 0; i < 16384; ++i) pairs += "\xF0\x9F\x98\x80";  // 32768 units
  EXPECT_EQ(Collect({"p", pairs})[0], "");
  // 32765 + 2 units meet the limit exactly, so the pair at the end is kept.
  std::string fits = std::string(32765, 'x') + "\xF0\x9F\x98\x80";  // exactly 32767 units
  EXPECT_EQ(Collect({"p", fits})[0], fits);
}

TEST(LaunchTest, PreviewIsChosenByTheExactProgramName) {
  EXPECT_TRUE(IsPreviewExecutable("Vantora-Preview"));
  EXPECT_TRUE(IsPreviewExecutable("vantora-preview.EXE"));
  EXPECT_FALSE(IsPreviewExecutable("Vantora-Preview2.exe"));
  EXPECT_FALSE(IsPreviewExecutable("vantora_client"));
}

TEST(LaunchTest, HiddenStartNeedsAnExactArgument) {
  EXPECT_TRUE(StartHidden({"--minimized"}));
  EXPECT_TRUE(StartHidden({"x", "--tray"}));
  EXPECT_TRUE(StartHidden({"--hidden"}));
  for (const char* other : {"--Minimized", "--minimized=1", "-minimized", "--TRAY", ""}) {
    EXPECT_FALSE(StartHidden({other})) << other;
  }
}

// A second start hands over its first deep link, else the whole text it was started with; a
// start without arguments hands over nothing.
TEST(LaunchTest, ASecondStartHandsOverItsLinkElseItsWholeCommandLine) {
  struct Case {
    std::vector<std::string> argv;  // after the program's name
    std::optional<std::string> payload;
  };
  // The first link wins over a later one, whichever of the two spellings it has. In the text form,
  // an argument with a space needs quotes, and so does an empty one, which would otherwise vanish.
  const Case cases[] = {
      {{"--minimized", "vantora://import/x"}, "vantora://import/x"},
      {{"VANTORA://a", "vantora://b"}, "VANTORA://a"},
      {{"--minimized"}, "--minimized"},
      {{"--tray", "a b"}, "--tray \"a b\""},
      // Too short for the scheme, or the scheme in mixed case: no link, but part of the text.
      {{"vantora:/x"}, "vantora:/x"},
      {{"--minimized", "Vantora://import/x"}, "--minimized Vantora://import/x"},
      // An argument that is not UTF-8 reaches the UI as an empty one, but the text keeps it
      // with the replacement character.
      {{"\xff"}, "\xEF\xBF\xBD"},
      {{""}, "\"\""},
      {{}, std::nullopt},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv_text = {"vantora_client"};
    argv_text.insert(argv_text.end(), c.argv.begin(), c.argv.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    const int argc = static_cast<int>(argv.size());
    // Both calls read the same argv, as in a real start, so each row checks the choice together
    // with the two ways of reading arguments.
    const std::string text = CommandLineText(argc, argv.data());
    SCOPED_TRACE(text);
    EXPECT_EQ(ChooseHandoffPayload(CollectArguments(argc, argv.data()), text), c.payload);
  }
}

TEST(LaunchTest, InitialFrameOnThePrimaryWorkArea) {
  struct Case {
    WorkArea area;
    double dpi;
    Frame frame;
  };
  // At 144 dpi the 2560 x 1400 area is about 1706.7 x 933.3 logical pixels; the capped 1280 x 720
  // leaves margins of 213.3 and 106.7, truncated to 213 and 106. The 1024 x 728 area is under the
  // cap: 921.6 x 655.2 at 51.2 and 36.4. In the last row a dpi of 0 gives the same frame as 96.
  const Case cases[] = {
      {{0, 0, 1920, 1040}, 96, {320, 160, 1280, 720}},
      {{0, 0, 2560, 1400}, 144, {213, 106, 1280, 720}},
      {{0, 0, 1024, 728}, 96, {51, 36, 921, 655}},
      {{0, 0, 800, 600}, 96, {20, 30, 760, 540}},
      {{0, 0, 700, 500}, 96, {0, 0, 700, 500}},
      {{0, 0, 1920, 1040}, 0, {320, 160, 1280, 720}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.area.width);
    EXPECT_EQ(InitialFrame(c.area, c.dpi), c.frame);
  }
  EXPECT_EQ(InitialFrame(std::nullopt, 96), (Frame{10, 10, 1280, 720}));
}

TEST(PlacementTest, RecordRoundTripsThroughFortyFourBytes) {
  // Every field differs from its default except `length`, and the negative values check that the
  // sign survives the unsigned bytes.
  WindowPlacement p{.flags = 2,
                    .show_command = 3,
                    .min_x = -32000,
                    .min_y = -32000,
                    .max_x = -1,
                    .max_y = -1,
                    .left = -50,
                    .top = 20,
                    .right = 1230,
                    .bottom = 740};
  auto bytes = EncodePlacement(p);
  EXPECT_EQ(bytes[0], 44);
  // `left` is the eighth field, so it starts at byte 7 * 4 = 28; -50 is 0xFFFFFFCE, low byte
  // first.
  EXPECT_EQ(bytes[28], 0xCE);  // -50 little-endian
  EXPECT_EQ(DecodePlacement(bytes), p);
  EXPECT_TRUE(p.RestoresMaximized());

  std::vector<uint8_t> longer(bytes.begin(), bytes.end());
  // 45 bytes are refused even though the first 44 are a valid record.
  longer.push_back(0);
  EXPECT_EQ(DecodePlacement(longer), std::nullopt);
  auto wrong_length = bytes;
  // Here the size is right, but the record's own length field says 40.
  wrong_length[0] = 40;
  EXPECT_EQ(DecodePlacement(wrong_length), std::nullopt);
}

TEST(PlacementTest, NormalFrameMustBeSensible) {
  auto frame = [](int32_t w, int32_t h) {
    return WindowPlacement{.left = 10, .top = 10, .right = 10 + w, .bottom = 10 + h};
  };
  // 32000 is the largest extent allowed; one more on either axis is refused.
  EXPECT_TRUE(PlacementUsable(frame(32000, 32000)));
  EXPECT_FALSE(PlacementUsable(frame(32001, 600)));
  EXPECT_FALSE(PlacementUsable(frame(800, 32001)));
  EXPECT_FALSE(PlacementUsable(frame(0, 600)));
  EXPECT_FALSE(PlacementUsable(frame(800, -1)));
  // The width is 4294967295, which fits only in the 64-bit subtraction and is then over the limit.
  EXPECT_FALSE(PlacementUsable(
      WindowPlacement{.left = INT32_MIN, .top = 0, .right = INT32_MAX, .bottom = 10}));
}

// Writes each unit low byte first, the order the hand-off data uses.
QByteArray Units(std::initializer_list<char16_t> units) {
  QByteArray out;
  for (char16_t u : units) {
    out.append(static_cast<char>(u & 0xFF));
    out.append(static_cast<char>(u >> 8));
  }
  return out;
}

TEST(HandoffTest, ReceiverRules) {
  // The byte count always matches the data here, so these cases test the tag and the content, not
  // a wrong count.
  auto parse = [](quint32 tag, const QByteArray& data) {
    return ParseHandoff(tag, static_cast<quint32>(data.size()), data);
  };
  // A lone terminator is a valid message with no text.
  EXPECT_TRUE(parse(kHandoffTag, Units({0})).accepted);
  EXPECT_EQ(parse(kHandoffTag, Units({0})).text, std::nullopt);
  EXPECT_FALSE(parse(0x1234, Units({'a', 0})).accepted);
  EXPECT_FALSE(parse(kHandoffTag, QByteArray()).accepted);
  // Three bytes are not a whole number of 16-bit units.
  EXPECT_FALSE(parse(kHandoffTag, QByteArray("a\0\0", 3)).accepted);
  EXPECT_FALSE(parse(kHandoffTag, Units({'a', 0, 'b'})).accepted);  // last unit not 0
  // A surrogate without its partner becomes U+FFFD and the rest of the text is kept; the proper
  // pair below stays one character.
  EXPECT_EQ(parse(kHandoffTag, Units({'a', 0xD800, 'b', 0})).text, QString::fromUtf16(u"a\uFFFDb"));
  EXPECT_EQ(parse(kHandoffTag, Units({0xD83D, 0xDE00, 0})).text, QString::fromUtf16(u"\U0001F600"));
  EXPECT_FALSE(ParseHandoff(kHandoffTag, 65538, QByteArray()).accepted);

  QByteArray longest = EncodeHandoffText(std::string(32767, 'x'));
  // 32767 characters and the terminator make 32768 units, or 65536 bytes. One more character gives
  // 65538 and is refused.
  EXPECT_EQ(longest.size(), 65536);
  EXPECT_EQ(parse(kHandoffTag, longest).text->size(), 32767);
  QByteArray too_long = EncodeHandoffText(std::string(32768, 'x'));
  EXPECT_FALSE(parse(kHandoffTag, too_long).accepted);

  // Text outside ASCII must survive the sender's UTF-8 to UTF-16 step and the way back.
  EXPECT_EQ(parse(kHandoffTag, EncodeHandoffText("vantora://import/ключ")).text,
            QString::fromUtf8("vantora://import/ключ"));
}

}  // namespace
}  // namespace vantora::window
