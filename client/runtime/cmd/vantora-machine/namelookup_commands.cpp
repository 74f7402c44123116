// vantora-machine resolver: the emulated resolver's answers.
#include <iostream>

#include "client/runtime/cmd/vantora-machine/commands.h"
#include "client/runtime/platform/namelookup/emulated_answers.h"
#include "client/runtime/platform/namelookup/namelookup.h"

namespace vantora::platform::machine_tool {

// Shows and edits the emulated resolver's table and runs single lookups through
// namelookup::Resolve. A verb counts only with a fitting number of arguments; otherwise control
// reaches the usage line at the end. The edits report success by exit code alone, while show and
// lookup print their result.
int NameLookupCommand(const Args& args) {
  if (args.empty()) return Usage("resolver needs a verb");
  const std::string& verb = args[0];
  if (verb == "show" && args.size() == 1) {
    Result<std::string> table = namelookup::DumpEmulatedTable();
    if (!table) return Failed(table.error());
    std::cout << *table << "\n";
    return 0;
  }
  if (verb == "set" && args.size() >= 2) {
    std::vector<netaddr::Address> addresses;
    // Every address is parsed before the table is touched, so one bad address leaves the previous
    // answer in place. With no address the list stays empty and is still stored.
    for (size_t i = 2; i < args.size(); ++i) {
      Result<netaddr::Address> a = netaddr::Address::Parse(args[i]);
      if (!a) return Usage("not an address: " + args[i]);
      addresses.push_back(*a);
    }
    Status s = namelookup::SetEmulatedAnswer(args[1], addresses);
    return s ? 0 : Failed(s.error());
  }
  if (verb == "clear" && args.size() == 1) {
    Status s = namelookup::ClearEmulatedAnswers();
    return s ? 0 : Failed(s.error());
  }
  if (verb == "system" && args.size() == 1) {
    Status s = namelookup::UseSystemLookup();
    return s ? 0 : Failed(s.error());
  }
  if (verb == "lookup" && args.size() == 2) {
    Result<std::vector<netaddr::Address>> found = namelookup::Resolve(Context::Background(), args[1]);
    if (!found) return Failed(found.error());
    // A lookup that succeeds with no addresses prints nothing and exits with 0.
    for (const netaddr::Address& a : *found) std::cout << a.ToString() << "\n";
    return 0;
  }
  return Usage("resolver show | set NAME [ADDRESS...] | clear | system | lookup NAME");
}

}  // namespace vantora::platform::machine_tool
