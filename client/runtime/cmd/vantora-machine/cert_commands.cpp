// vantora-machine certs: the emulated machine's own trusted root certificates.
#include <fstream>
#include <iostream>
#include <iterator>

#include "client/runtime/cmd/vantora-machine/commands.h"
#include "client/runtime/platform/certstore/emulated_roots.h"

namespace vantora::platform::machine_tool {

// Shows, adds to and removes from the emulated trust store, picking a branch by verb and exact
// argument count together, so a known verb with the wrong number of arguments falls through to the
// usage text at the end. PEM text is handed to the store as read, and an error from the store
// becomes exit code 1.
int CertsCommand(const Args& args) {
  if (args.empty()) return Usage("certs needs a verb");
  const std::string& verb = args[0];
  if (verb == "show" && args.size() == 1) {
    Result<std::string> table = certstore::DumpEmulatedRoots();
    if (!table) return Failed(table.error());
    std::cout << *table << "\n";
    return 0;
  }
  if (verb == "add" && args.size() == 3) {
    std::string pem;
    if (args[2] == "-") {
      // The empty braces stand for the end-of-stream iterator, so input is read to its end before
      // the store is touched.
      pem.assign(std::istreambuf_iterator<char>(std::cin), {});
    } else {
      std::ifstream in(args[2]);
      if (!in) return Fail("cannot read " + args[2]);
      pem.assign(std::istreambuf_iterator<char>(in), {});
    }
    Status s = certstore::AddEmulatedRoot(args[1], pem);
    return s ? 0 : Failed(s.error());
  }
  if (verb == "remove" && args.size() == 2) {
    Status s = certstore::RemoveEmulatedRoot(args[1]);
    return s ? 0 : Failed(s.error());
  }
  return Usage("certs show | add NAME FILE|- | remove NAME");
}

}  // namespace vantora::platform::machine_tool
