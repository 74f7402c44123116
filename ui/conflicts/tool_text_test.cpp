// Decoding of tool output and the parsers of the netsh and route print listings.
#include "ui/conflicts/tool_text.h"

#include <gtest/gtest.h>

#include "ui/conflicts/adapter_listing.h"
#include "ui/testing/vuru_test_support.h"

namespace vantora::ui::conflicts {
namespace {

using vuru::testing::Q;

// `netsh interface show interface` as a Russian Windows prints it (code page 866).
const QByteArray kNetshCp866(
    "\r\n"
    "\x91\xae\xe1\xe2\xae\xef\xad\xa8\xa5 \xa0\xa4\xac.  \x91\xae\xe1\xe2\xae\xef\xad\xa8\xa5"
    "     \x92\xa8\xaf              \x88\xac\xef \xa8\xad\xe2\xa5\xe0\xe4\xa5\xa9\xe1\xa0\r\n"
    "---------------------------------------------------------------------\r\n"
    "\x90\xa0\xa7\xe0\xa5\xe8\xa5\xad       \x8f\xae\xa4\xaa\xab\xee\xe7\xa5\xad      "
    "\x82\xeb\xa4\xa5\xab\xa5\xad\xad\xeb\xa9       Ethernet 2\r\n"
    "\x90\xa0\xa7\xe0\xa5\xe8\xa5\xad       \x8f\xae\xa4\xaa\xab\xee\xe7\xa5\xad      "
    "\x82\xeb\xa4\xa5\xab\xa5\xad\xad\xeb\xa9       wg0\r\n"
    "\x90\xa0\xa7\xe0\xa5\xe8\xa5\xad       \x8e\xe2\xaa\xab\xee\xe7\xa5\xad       "
    "\x82\xeb\xa4\xa5\xab\xa5\xad\xad\xeb\xa9       tun0\r\n"
    "\r\n");

// Checks the two byte decoders directly, then the choice between the encodings.
TEST(ToolTextTest, DecodesEachCodePage) {
  // The last byte, 0xB3, lies in the range that 866 decoding passes through by number, hence
  // U+00B3 and no line-drawing character.
  EXPECT_EQ(DecodeCp866(QByteArray("\x8f\xae\xa4\xaa\xab\xee\xe7\xa5\xad \xf0\xf1\xfc\xff\xb3")),
            Q("Подключен Ёё№\u00a0\u00b3"));
  // 0x99 is neither a letter nor Ё/ё, so it keeps its number as U+0099.
  EXPECT_EQ(DecodeCp1251(QByteArray("\xcf\xee\xe4\xea\xeb\xfe\xf7\xe5\xed \xa8\xb8\x99")),
            Q("Подключен Ёё\u0099"));
  struct Case {
    QByteArray bytes;
    QString text;
  };
  // One row for each way out of DecodeOemOrUtf8: empty input, valid UTF-8, a marker word under
  // 866, a marker word only under 1251, and the fallback to 866.
  const Case cases[] = {
      {QByteArray(), QString()},
      {QByteArray("Подключен wg0"), Q("Подключен wg0")},  // UTF-8 stays UTF-8
      {QByteArray("\x8f\xae\xa4\xaa\xab\xee\xe7\xa5\xad"), Q("Подключен")},
      {QByteArray("\xd1\xef\xe8\xf1\xee\xea"), Q("Список")},  // only 1251 shows a marker word
      {QByteArray("\xe2\xa5\xe1\xe2"), Q("тест")},            // no marker word: 866
  };
  // The bytes are shown in hex on failure because most of them would not print as readable text.
  for (const Case& c : cases)
    EXPECT_EQ(DecodeOemOrUtf8(c.bytes), c.text) << c.bytes.toHex().toStdString();
}

// The words have to match whole, after trimming and without regard to case. "Disconnected"
// contains "connected" and "uptime" begins with "up", so a substring or prefix test would get
// these rows wrong. Empty and unknown states count as not connected.
TEST(ToolTextTest, ConnectedStatesInEveryLanguage) {
  const std::pair<const char*, bool> cases[] = {
      {"Connected", true},   {"Подключен", true},     {" ПОДКЛЮЧЕНО ", true},
      {"up", true},          {"Enabled", true},       {"Verbunden", true},
      {"Conectado", true},   {"Соединено", true},     {"Disconnected", false},
      {"Отключен", false},   {"Disabled", false},     {"Getrennt", false},
      {"Déconnecté", false}, {"Desconectado", false}, {"", false},
      {"Unknown", false},    {"uptime", false},
  };
  for (const auto& [state, connected] : cases) {
    EXPECT_EQ(IsConnectedStatus(Q(state)), connected) << state;
  }
}

// Takes the listing the whole way from raw bytes to adapters: the marker words in it select 866,
// and the parser then reads the Russian state column. The heading and the dashed rule must not
// become adapters.
TEST(ToolTextTest, RussianNetshListingInCodePage866) {
  const QList<NetworkAdapterInfo> adapters =
      ParseNativeNetworkOutput(DecodeOemOrUtf8(kNetshCp866), QString());
  // netsh gives no description, so the interface name fills both fields. "Ethernet 2" keeps its
  // inner space although spaces also separate the columns, and the disconnected tun0 is listed
  // with false rather than dropped.
  const QList<NetworkAdapterInfo> expected = {
      {Q("Ethernet 2"), Q("Ethernet 2"), true},
      {Q("wg0"), Q("wg0"), true},
      {Q("tun0"), Q("tun0"), false},
  };
  EXPECT_EQ(adapters, expected);
}

// The interface list stands between the first two "=" rules. Its rows mix one- and two-digit
// indexes, and some have a hardware address where others have only dots, so the parser cannot rely
// on one fixed shape.
const char kRoutePrint[] =
    "===========================================================================\r\n"
    "Interface List\r\n"
    " 12...00 ff 2a 3b 4c 5d ......Wintun Userspace Tunnel\r\n"
    " 19...........................Vantora Tunnel (Wintun)\r\n"
    "  7...3c 52 82 11 22 33 ......Intel(R) Ethernet Connection\r\n"
    " 22...00 ff aa bb cc dd ......WireGuard Tunnel #2\r\n"
    "  1...........................Software Loopback Interface 1\r\n"
    "===========================================================================\r\n"
    "\r\n"
    "IPv4 Route Table\r\n"
    "===========================================================================\r\n";

// This parser returns every description in listing order, including the loopback and Vantora's own
// tunnel; leaving those out is the job of the step that merges the two listings.
TEST(ToolTextTest, RoutePrintDescriptions) {
  const QStringList expected = {Q("Wintun Userspace Tunnel"), Q("Vantora Tunnel (Wintun)"),
                                Q("Intel(R) Ethernet Connection"), Q("WireGuard Tunnel #2"),
                                Q("Software Loopback Interface 1")};
  EXPECT_EQ(ParseRoutePrintDescriptions(Q(kRoutePrint)), expected);
  // Russian heading, and no heading at all: the text between the first two rules.
  QString russian = Q(kRoutePrint).replace(Q("Interface List"), Q("Список интерфейсов"));
  EXPECT_EQ(ParseRoutePrintDescriptions(russian), expected);
  // The line break goes with the heading, so the first adapter row directly follows the rule.
  QString bare = Q(kRoutePrint).remove(Q("Interface List\r\n"));
  EXPECT_EQ(ParseRoutePrintDescriptions(bare), expected);
  // Without rules there is no section to read, and the text must not be taken for an adapter.
  EXPECT_TRUE(ParseRoutePrintDescriptions(Q("no rules here")).isEmpty());
}

// netsh's rows come first in their own order, then the tunnels that only route print knows.
// "WireGuard Tunnel #2" is in both texts but appears once. The Intel card, the loopback and the
// Vantora tunnel are not added, so with no netsh text just the two foreign tunnels remain.
TEST(ToolTextTest, RoutePrintFoldsTunnelDriversIntoTheListing) {
  const QString netsh =
      Q("Admin State    State          Type             Interface Name\n"
        "-------------------------------------------------------------------------\n"
        "Enabled        Connected      Dedicated        WireGuard Tunnel #2\n"
        "Enabled        Connected      Dedicated        Ethernet\n");
  const QList<NetworkAdapterInfo> expected = {
      {Q("WireGuard Tunnel #2"), Q("WireGuard Tunnel #2"), true},
      {Q("Ethernet"), Q("Ethernet"), true},
      // A tunnel driver netsh does not list is added as connected; the system's own is not.
      {Q("Wintun Userspace Tunnel"), Q("Wintun Userspace Tunnel"), true},
  };
  EXPECT_EQ(ParseNativeNetworkOutput(netsh, Q(kRoutePrint)), expected);
  // netsh gave nothing: route print alone names the tunnel.
  EXPECT_EQ(ParseNativeNetworkOutput(QString(), Q(kRoutePrint)).size(), 2);
}

}  // namespace
}  // namespace vantora::ui::conflicts
