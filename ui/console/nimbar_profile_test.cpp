/*
 * Tests the per-field checks, the check of a whole set of fields and the JSON text built from
 * them. A check answers with an optional message, empty when the text passes, while the document
 * builder answers with an empty optional when it refuses the fields. Server and key have to be
 * filled in, so the tests share a helper that sets these two and leaves the rest at their
 * defaults.
 */
#include "ui/console/nimbar_profile.h"

#include <gtest/gtest.h>

namespace vantora::ui::console {
namespace {

// 32 bytes, canonical standard Base64.
const QString kKey32 = QByteArray(32, '\x5a').toBase64();

NimbarProfileFields Valid() {
  NimbarProfileFields fields;
  fields.server = "1.2.3.4";
  fields.key = kKey32;
  return fields;
}

TEST(NimbarProfileTest, DocumentOfAValidProfileIsCompactJsonInOrder) {
  NimbarProfileFields fields = Valid();
  // The outer spaces and the tab must be trimmed away, while the inner quotes stay and are escaped
  // in the JSON.
  fields.name = QString::fromUtf8("  Мой \"узел\"\t");
  fields.server = " nimbar.example.org ";
  fields.port = " 65535 ";
  std::optional<QString> document = NimbarProfileDocument(fields);
  ASSERT_TRUE(document);
  // Comparing the whole text fixes the member order, the lack of whitespace, the port as a number
  // (" 65535 " becomes 65535) and the defaults of the two fields left unset here.
  EXPECT_EQ(*document,
            QString::fromUtf8(R"({"schema":1,"id":"Мой \"узел\"","engine":"nimbar",)"
                              R"("transport":"direct","server":{"host":"nimbar.example.org",)"
                              R"("port":65535},"auth":{"password":")") +
                kKey32 +
                QString::fromUtf8(R"("},"sessionContext":"vantora-nimbar-direct-v1",)"
                                  R"("healthUrl":"https://example.com/",)"
                                  R"("routing":{"mode":"all_proxy"}})"));
}

TEST(NimbarProfileTest, EachFieldRefusesWhatItMust) {
  struct Case {
    NimbarField field;
    QString text;
    bool passes;
  };
  // 32 bytes encode to 44 characters with one "=" at the end, so this text has 43.
  const QString unpadded = QByteArray(32, '\x01').toBase64().chopped(1);  // "…AQ" without "="
  // Limits are tried from both sides. The 128 Cyrillic letters take 256 bytes in UTF-8 and still
  // pass, so a name is measured in characters, whereas a key is measured in decoded bytes: 31 and
  // 129 fail, 32 and 128 pass. Bytes of 0xfb encode to "-" and "_" in the URL alphabet, which the
  // standard one lacks.
  const std::vector<Case> cases = {
      {NimbarField::kName, QString(128, QChar(0x0436)), true},
      {NimbarField::kName, QString(129, 'n'), false},
      {NimbarField::kName, "   ", false},
      {NimbarField::kServer, "vpn.example.org", true},
      {NimbarField::kServer, "1.2.3.4:443", false},
      {NimbarField::kServer, "bad_host", false},
      {NimbarField::kPort, "65535", true},
      {NimbarField::kPort, "1", true},
      {NimbarField::kPort, "0", false},
      {NimbarField::kPort, "65536", false},
      {NimbarField::kPort, "abc", false},
      {NimbarField::kPort, "-1", false},
      {NimbarField::kKey, kKey32, true},
      {NimbarField::kKey, QByteArray(128, '\x07').toBase64(), true},
      {NimbarField::kKey, QByteArray(31, '\x07').toBase64(), false},
      {NimbarField::kKey, QByteArray(129, '\x07').toBase64(), false},
      {NimbarField::kKey, unpadded, false},
      {NimbarField::kKey, QByteArray(32, '\xfb').toBase64(QByteArray::Base64UrlEncoding), false},
      {NimbarField::kKey, kKey32.left(20) + "\n" + kKey32.mid(20), false},
      {NimbarField::kSessionContext, "vantora-nimbar-direct-v1", true},
      {NimbarField::kSessionContext, "with space", false},
      {NimbarField::kSessionContext, "a/b", false},
      {NimbarField::kSessionContext, QString(257, 'c'), false},
      {NimbarField::kHealthUrl, "https://example.com/", true},
      {NimbarField::kHealthUrl, "http://example.com/", false},
      {NimbarField::kHealthUrl, "https://user@example.com/", false},
      {NimbarField::kHealthUrl, "https://example.com/" + QString(2040, 'p'), false},
  };
  for (const Case& c : cases) {
    // Cut to 60 characters because the longest text runs to 2060.
    SCOPED_TRACE(c.text.left(60).toStdString());
    // A value here is an error message, hence the negation.
    EXPECT_EQ(!CheckNimbarField(c.field, c.text).has_value(), c.passes);
  }
}

TEST(NimbarProfileTest, InitialFieldsNeedOnlyServerAndKey) {
  NimbarProfileFields fields;
  auto errors = CheckNimbarFields(fields);
  // Slots 1 and 3 carry the server and key messages; the other slots stay empty because the
  // defaults of their fields pass.
  EXPECT_FALSE(errors[0]);
  EXPECT_EQ(errors[1], QString::fromUtf8("Введите IPv4 или домен без порта"));
  EXPECT_FALSE(errors[2]);
  EXPECT_EQ(errors[3], QString::fromUtf8("Нужен Base64-ключ длиной 32–128 байт"));
  EXPECT_FALSE(errors[4]);
  EXPECT_FALSE(errors[5]);
  EXPECT_FALSE(NimbarProfileDocument(fields));
  EXPECT_TRUE(NimbarProfileDocument(Valid()));
}

}  // namespace
}  // namespace vantora::ui::console
