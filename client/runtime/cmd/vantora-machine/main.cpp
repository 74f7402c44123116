// vantora-machine: prints and edits the emulated machine's state (tables, fault rules, registry,
// stand-in tools) for tests and for looking at a run. Test-only; never shipped.
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>

#include "client/runtime/cmd/vantora-machine/commands.h"
#include "client/runtime/platform/identity/account_map_linux.h"
#include "client/runtime/platform/machine/machine_root.h"

namespace vantora::platform::machine_tool {

namespace {

// Turns the command line into one call of a command group and makes that group's result the exit
// code of the process. Main takes off a leading --root, answers help, root and sid itself, and
// passes what follows the command word to the matching group. The groups share the helpers defined
// here: Usage, Fail and Failed report a problem and give the exit code, while DecimalU32 and
// ReadJsonArgument parse arguments. This text is printed both by Main and by Usage and is not
// derived from the dispatch code, so a changed verb has to be changed here too.
constexpr char kHelp[] =
    R"(usage: vantora-machine [--root DIR] COMMAND ...
  root                                  print the machine root
  sid UID                               print the SID the machine gives the local account UID
  dump TABLE                            print a table (path below the root, e.g. scm/X.json)
  put TABLE JSON                        replace a table
  set TABLE JSON-POINTER JSON           set one member of a table (e.g. /state 4)
  reap TABLE                            drop objects of dead owners, print what is left
  fault list | clear [OP]
  fault fail OP CODE [nth N] [count N] [match TEXT]
  fault delay OP MS [nth N] [count N] [match TEXT]
  fault mutate OP NTH PATCH-JSON [match TEXT]
  fault complete-sync OP [match TEXT]
  fault hit OP [SUBJECT] [times N]      pass the fault shim as a call would; print each outcome
  reg dump [KEY]                        keys and values as JSON (default: HKLM and HKU)
  reg seed FILE|-                       create keys and values from a seed document
  reg get KEY NAME                      print a value as JSON
  reg set KEY NAME TYPE DATA            TYPE e.g. REG_SZ, REG_DWORD, REG_MULTI_SZ (DATA a JSON
                                        array), REG_BINARY (DATA hex)
  reg delete KEY [NAME]                 delete a value, or the key with everything below it
  net show [interfaces|addresses|routes]  the network tables as the IP helper shows them
  net seed FILE|-                       replace the network tables a seed names
  net patch PATCH-JSON                  change the tables as a fault mutation would
  net route add|delete DEST INDEX [via HOP] [metric N] [lifetime S] [immortal]
                                        change one route through the IP helper port
  devices show [present]                the network adapter devices
  wfp show [providers|sublayers|filters]  the filtering engine's objects (dynamic ones of live
                                        sessions included)
  wfp hold-dynamic NAME                 open a dynamic session, add a sublayer and a block
                                        filter named NAME, print "ready" and wait to be killed
  devices seed FILE|-                   replace the device table
  resolver show                         the emulated resolver's table
  resolver set NAME [ADDRESS...]        answer NAME with these addresses (none: known, no address)
                                        and switch name lookups to the table
  resolver clear | system               forget every answer / use the system's resolver again
  resolver lookup NAME                  resolve NAME as the product does
  wmi show                              the emulated management service's NRPT and adapter answers
  wmi seed FILE|-                       replace them (see platform/wmi/emulated_table.h)
  wmi clear                             no NRPT rules and no IP-enabled adapter
  certs show                            the root certificates added to the machine's trust store
  certs add NAME FILE|-                 trust the certificates of a PEM file under NAME (beside
                                        the system's), replacing what NAME held
  certs remove NAME                     stop trusting the certificates added under NAME
  tools install [PROGRAM]               install the stand-in tools into the system folder
  tools log [UID]                       print the launch log (yours, or that account's)
  clear                                 remove every piece of emulated state under the root
)";

}  // namespace

// The whole help text follows the message on standard error, which keeps standard output free for
// results. Returning the code lets a caller report and leave in one statement.
int Usage(const std::string& message) {
  std::cerr << "vantora-machine: " << message << "\n" << kHelp;
  return 2;
}

// Most callers return the 1 straight away; ReadJsonArgument uses only the printing and signals the
// failure through its own empty result.
int Fail(const std::string& message) {
  std::cerr << "vantora-machine: " << message << "\n";
  return 1;
}

int Failed(const Error& error) {
  std::optional<uint32_t> code = error.WinCode();
  // The code is optional. An error that carries code 5 ends in " (code 5)", in decimal, and one
  // without a code prints its text alone.
  return Fail(error.Text() + (code ? " (code " + std::to_string(*code) + ")" : ""));
}

std::optional<uint32_t> DecimalU32(const std::string& text) {
  uint32_t value = 0;
  // from_chars skips no blanks and accepts no sign for an unsigned type, so " 7", "+7" and "-7"
  // are refused. Empty text and 4294967296 set ec, and "0x10" stops after the 0, which the pointer
  // test catches.
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

// By the time this returns nothing, the reason has been printed, so callers just return 1 without
// a second message.
std::optional<nlohmann::json> ReadJsonArgument(const std::string& arg) {
  std::string text;
  if (arg == "-") {
    text.assign(std::istreambuf_iterator<char>(std::cin), {});
  } else {
    std::ifstream in(arg);
    if (!in) {
      Fail("cannot read " + arg);
      return std::nullopt;
    }
    text.assign(std::istreambuf_iterator<char>(in), {});
  }
  // The last argument turns exceptions off, so a syntax error, empty input included, comes back as
  // a discarded value. The document "null" is valid JSON and is returned as a value, which is not
  // the same as an empty optional.
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded()) {
    Fail(arg + " is not a JSON document");
    return std::nullopt;
  }
  return doc;
}

int Main(Args args) {
  // Recognised only as the first argument and only with a directory after it; a lone "--root" ends
  // as an unknown command. The directory is put in the environment, replacing an inherited value,
  // before any command runs. Erasing the pair leaves the command word at args[0], as the code
  // below expects.
  if (args.size() >= 2 && args[0] == "--root") {
    ::setenv(kMachineRootEnv, args[1].c_str(), 1);
    args.erase(args.begin(), args.begin() + 2);
  }
  // Calling the tool with nothing prints the same help but exits with 2, so a script that lost its
  // command sees a failure; asking for help exits with 0.
  if (args.empty() || args[0] == "help" || args[0] == "--help") {
    std::cout << kHelp;
    return args.empty() ? 2 : 0;
  }
  const std::string command = args[0];
  // args is known to hold at least the command here, so begin() + 1 is valid, and rest is empty
  // for a command without arguments.
  Args rest(args.begin() + 1, args.end());
  if (command == "root") {
    std::cout << MachineRoot().native() << "\n";
    return 0;
  }
  if (command == "sid" && rest.size() == 1) {
    char* end = nullptr;
    const unsigned long uid = std::strtoul(rest[0].c_str(), &end, 10);
    // Empty text needs its own test, because strtoul then leaves end on the terminator just as it
    // does after a full number. The limit is 4294967294, since the all-ones value is (uid_t)-1,
    // which means "no id" to the system calls.
    if (rest[0].empty() || *end != '\0' || uid > 0xfffffffeUL)
      return Usage("not a uid: " + rest[0]);
    std::cout << SidForUid(static_cast<uid_t>(uid)).ToString() << "\n";
    return 0;
  }
  // These four share one handler and are told apart by the command word, so it is passed along;
  // the other groups get only rest.
  if (command == "dump" || command == "put" || command == "set" || command == "reap") {
    return TableCommand(command, rest);
  }
  if (command == "fault") return FaultCommand(rest);
  if (command == "reg") return RegCommand(rest);
  if (command == "tools") return ToolsCommand(rest);
  if (command == "net") return NetCommand(rest);
  if (command == "devices") return DevicesCommand(rest);
  if (command == "wfp") return WfpCommand(rest);
  if (command == "resolver") return NameLookupCommand(rest);
  if (command == "certs") return CertsCommand(rest);
  if (command == "wmi") return WmiCommand(rest);
  if (command == "clear") return ClearCommand(rest);
  return Usage("unknown command \"" + command + "\"");
}

}  // namespace vantora::platform::machine_tool

int main(int argc, char** argv) {
  // Starting at argv + 1 leaves out the program name, so args[0] is the command or --root.
  return vantora::platform::machine_tool::Main(
      vantora::platform::machine_tool::Args(argv + 1, argv + argc));
}
