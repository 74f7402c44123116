#include "client/runtime/host/message_io.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "client/runtime/host/protocol.h"
#include "client/runtime/host/wire_json.h"

namespace vantora::host {
namespace {

// The stream cut into reads of the given sizes (the last read takes the rest), then its end.
class SplitReader {
 public:
  SplitReader(std::string_view data, std::vector<size_t> sizes)
      : data_(data), sizes_(std::move(sizes)) {}
  Result<size_t> operator()(std::span<char> buffer) {
    if (pos_ >= data_.size()) return size_t{0};
    size_t want = next_ < sizes_.size() ? sizes_[next_++] : data_.size() - pos_;
    want = std::min({want, buffer.size(), data_.size() - pos_});
    std::copy_n(data_.data() + pos_, want, buffer.data());
    pos_ += want;
    return want;
  }

 private:
  std::string_view data_;
  std::vector<size_t> sizes_;
  size_t pos_ = 0;
  size_t next_ = 0;
};

// What the reader makes of a stream: the value's text or the error's.
std::string Outcome(std::string_view data, std::vector<size_t> sizes, size_t limit) {
  SplitReader reader(data, std::move(sizes));
  Result<std::string> value = ReadFirstValue(std::ref(reader), limit);
  return value ? "value " + *value : "error " + value.error().Text();
}

// The seed corpus of the request reader's fuzz target: real requests and edge cases.
std::vector<std::pair<std::string, std::string>> Corpus() {
  const char* source = std::getenv("VANTORA_SOURCE_DIR");
  EXPECT_NE(source, nullptr);
  std::vector<std::pair<std::string, std::string>> files;
  if (source == nullptr) return files;
  for (const auto& entry : std::filesystem::directory_iterator(
           std::filesystem::path(source) /
           "testing/fuzz/fuzz_corpus/vantora_host_request_fuzz")) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    files.emplace_back(entry.path().filename().string(), text.str());
  }
  EXPECT_GE(files.size(), 5u);
  return files;
}

TEST(ReadFirstValueTest, EverySplitOfAStreamReadsAsTheWholeDoes) {
  std::vector<std::pair<std::string, std::string>> inputs = Corpus();
  // Cuts inside every kind of token.
  for (std::string text : {"{\"a\":\"x\\u00e9\\\"}\"}", "[-12.5e+3, true,null , {}]", " 0 ",
                           "{\"a\":1,}", "[tru]", "{\"k\":\"\\q\"}", "\"s\"x", "-", "{\"a\":01}"}) {
    inputs.emplace_back(text, text);
  }
  for (const auto& [name, data] : inputs) {
    const std::string whole = Outcome(data, {data.size()}, kMaxMessageBytes);
    EXPECT_EQ(Outcome(data, std::vector<size_t>(data.size(), 1), kMaxMessageBytes), whole)
        << name << ": one byte per read";
    for (size_t cut = 1; cut < data.size(); ++cut) {
      ASSERT_EQ(Outcome(data, {cut}, kMaxMessageBytes), whole) << name << ": cut at " << cut;
    }
    // Three reads, so a token is entered in one read and left in another.
    for (size_t a = 1; a + 1 < data.size() && a < 64; ++a) {
      ASSERT_EQ(Outcome(data, {a, 1}, kMaxMessageBytes), whole) << name << ": " << a << "+1";
    }
  }
}

TEST(ReadFirstValueTest, RealRequestsDecodeAsWritten) {
  for (const auto& [name, data] : Corpus()) {
    if (name != "host_identity" && name != "save_profile") continue;
    SplitReader reader(data, std::vector<size_t>(data.size(), 1));
    Result<std::string> value = ReadFirstValue(std::ref(reader), kMaxMessageBytes);
    ASSERT_TRUE(value) << name;
    Result<Request> request = DecodeRequest(*value);
    ASSERT_TRUE(request) << name;
    EXPECT_EQ(request->method, name);
    EXPECT_EQ(request->schema, 1);
  }
}

TEST(ReadFirstValueTest, TheLimitHoldsHoweverTheBytesArrive) {
  const std::string fits = "[\"" + std::string(96, 'a') + "\"]";
  const std::string over = "[\"" + std::string(97, 'a') + "\"]";  // one byte too many
  const std::string number = std::string(100, '1') + " ";
  for (std::vector<size_t> sizes :
       {std::vector<size_t>{1000}, std::vector<size_t>(1000, 1), std::vector<size_t>{99, 1, 1}}) {
    EXPECT_EQ(Outcome(fits, sizes, 100), "value " + fits);
    EXPECT_EQ(Outcome(over, sizes, 100), "error message exceeds 100 bytes");
    // The number is not known to be complete until the byte after it, which is over the limit.
    EXPECT_EQ(Outcome(number, sizes, 100), "error message exceeds 100 bytes");
  }
}

TEST(ReadFirstValueTest, AnOverlongValueIsReadThroughToItsEndAndNoFurther) {
  // How many bytes of each stream the reader takes with a 100-byte limit, one byte per read.
  const std::string value = "[\"" + std::string(300, 'a') + "\"]";  // 304 bytes
  struct Case {
    std::string name;
    std::string data;
    size_t read_through;
    size_t consumed;
  };
  const std::vector<Case> cases = {
      {"without read-through the reader stops at the limit", value + "\nnext", 0, 100},
      {"the value's end, not what follows it", value + "\nnext", 4096, 304},
      {"the cap when the value runs on", value, 200, 200},
      {"an invalid continuation", "[\"" + std::string(200, 'a') + "\"}" + std::string(50, ' '),
       4096, 204},
      {"the stream's end", "[\"" + std::string(200, 'a'), 4096, 202},
  };
  for (const Case& c : cases) {
    SplitReader reader(c.data, std::vector<size_t>(c.data.size(), 1));
    size_t consumed = 0;
    Result<std::string> read = ReadFirstValue(
        [&](std::span<char> buffer) -> Result<size_t> {
          Result<size_t> n = reader(buffer);
          if (n) consumed += *n;
          return n;
        },
        100, c.read_through);
    EXPECT_EQ(read ? "value" : read.error().Text(), "message exceeds 100 bytes") << c.name;
    EXPECT_EQ(consumed, c.consumed) << c.name;
  }
}

TEST(ReadFirstValueTest, ASlowClientsWholeRequestCostsLittle) {
  // A request of the full size, one byte per read. Rescanning the buffer after every read made
  // this take tens of seconds; it is linear now and takes milliseconds.
  std::string data = R"({"schema":1,"token":"t","id":"cli","method":"save_profile","params":")";
  data += std::string(kMaxMessageBytes - data.size() - 3, 'p') + "\"}\n";
  ASSERT_EQ(data.size(), kMaxMessageBytes);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Outcome(data, std::vector<size_t>(data.size(), 1), kMaxMessageBytes).size(),
            data.size() + 5);  // "value " + the value without its line feed
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(ValueScannerTest, KeepsItsPlaceAcrossFeeds) {
  wire::ValueScanner scanner;
  EXPECT_EQ(scanner.Feed("  {\"a\\"), wire::ScanState::kIncomplete);
  EXPECT_EQ(scanner.Feed("u0022\":[1"), wire::ScanState::kIncomplete);
  EXPECT_EQ(scanner.Feed("2"), wire::ScanState::kIncomplete);
  EXPECT_EQ(scanner.Feed("]}{"), wire::ScanState::kComplete);
  EXPECT_EQ(scanner.begin(), 2u);
  EXPECT_EQ(scanner.end(), 18u);
  // Final: later bytes change nothing.
  EXPECT_EQ(scanner.Feed("\x01"), wire::ScanState::kComplete);
  EXPECT_EQ(scanner.end(), 18u);

  wire::ValueScanner bad;
  EXPECT_EQ(bad.Feed("[1,"), wire::ScanState::kIncomplete);
  EXPECT_EQ(bad.Feed("]"), wire::ScanState::kInvalid);
  EXPECT_EQ(bad.Feed("1"), wire::ScanState::kInvalid);
}

}  // namespace
}  // namespace vantora::host
