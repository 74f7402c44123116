/*
 * Checks the label encoder on its own against fixed pairs, then the conversion of whole names,
 * which works label by label and adds "xn--" where needed.
 */
#include "client/runtime/engine/xraytun/punycode.h"

#include <gtest/gtest.h>

namespace vantora::engine {
namespace {

struct Sample {
  const char* label;
  // Without "xn--", which punycodeToASCII adds.
  const char* encoded;
};

// Sample strings of RFC 3492 section 7.1 (lower-case output) and common names.
TEST(XrayTunPunycode, EncodesRfcSamples) {
  // Basic letters keep their case: "Pročprostěnemluvíčesky" still begins with a capital "P" once
  // encoded.
  const Sample samples[] = {
      {"ليهمابتكلموشعربي؟", "egbpdaj6bu4bxfgehfvwxn"},
      {"他们为什么不说中文", "ihqwcrb4cv8a8dqg056pqjye"},
      {"Pročprostěnemluvíčesky", "Proprostnemluvesky-uyb24dma41a"},
      {"3年B組金八先生", "3B-ww4c5e180e575a65lsy2b"},
      {"安室奈美恵-with-SUPER-MONKEYS", "-with-SUPER-MONKEYS-pc58ag80a8qai00g7n9n"},
      {"そのスピードで", "d9juau41awczczp"},
      {"münchen", "mnchen-3ya"},
      {"пример", "e1afmkfd"},
      {"испытание", "80akhbyknj4f"},
      {"ü", "tda"},
      {"😀", "e28h"},
  };
  for (const Sample& s : samples) EXPECT_EQ(encodePunycode(s.label), s.encoded) << s.label;
}

// The plain RFC 3492 procedure would give "abc-" here.
TEST(XrayTunPunycode, AllBasicLabelHasNoDelimiter) { EXPECT_EQ(encodePunycode("abc"), "abc"); }

TEST(XrayTunPunycode, InvalidBytesCountAsReplacementCharacter) {
  EXPECT_EQ(encodePunycode("a\xff"), encodePunycode("a\xEF\xBF\xBD"));
  // 0xC3 opens a two-byte sequence that never ends, so this label counts as non-ASCII and is
  // converted.
  EXPECT_EQ(punycodeToASCII("\xC3"), "xn--" + encodePunycode("\xEF\xBF\xBD"));
}

TEST(XrayTunPunycode, ConvertsOnlyLabelsWithNonAsciiCodePoints) {
  EXPECT_EQ(punycodeToASCII("münchen.example"), "xn--mnchen-3ya.example");
  EXPECT_EQ(punycodeToASCII("пример.испытание"), "xn--e1afmkfd.xn--80akhbyknj4f");
  EXPECT_EQ(punycodeToASCII("www.example.org"), "www.example.org");
  // The empty labels between the two dots and after the last one survive, so a trailing dot is not
  // lost.
  EXPECT_EQ(punycodeToASCII("a..bücher."), "a..xn--bcher-kva.");
  EXPECT_EQ(punycodeToASCII(""), "");
}

}  // namespace
}  // namespace vantora::engine
