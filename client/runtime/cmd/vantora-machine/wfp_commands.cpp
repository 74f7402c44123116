// The filtering engine: its objects shown as the store keeps them, and a dynamic session held
// open by this process so a test can kill its owner and watch its objects vanish.
#include <iostream>
#include <nlohmann/json.hpp>

#include "client/runtime/cmd/vantora-machine/commands.h"
#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/ids/ids.h"
#include "client/runtime/platform/wfp/test_support.h"
#include "client/runtime/platform/wfp/wfp.h"

namespace vantora::platform::machine_tool {
namespace {

int ShowWfp(const Args& args) {
  if (args.size() > 1) return Usage("wfp show [providers|sublayers|filters]");
  Result<wfp_test::WfpDump> dump = wfp_test::DumpWfp();
  if (!dump) return Failed(dump.error());
  const nlohmann::json shown = wfp_test::WfpDumpJson(*dump);
  if (args.empty()) {
    std::cout << shown.dump(2) << "\n";
    return 0;
  }
  if (!shown.contains(args[0])) return Usage("no wfp object list \"" + args[0] + "\"");
  std::cout << shown[args[0]].dump(2) << "\n";
  return 0;
}

int HoldDynamic(const Args& args) {
  if (args.size() != 1) return Usage("wfp hold-dynamic NAME");
  Result<std::unique_ptr<WfpSession>> session =
      WfpSession::Open({.name = args[0], .dynamic = true});
  if (!session) return Failed(session.error());
  Result<ids::GuidBytes> sublayer_key = ids::NewGuidBytes();
  if (!sublayer_key) return Failed(sublayer_key.error());
  WfpSublayer sublayer;
  sublayer.key = *sublayer_key;
  sublayer.name = args[0];
  sublayer.weight = 0x4000;
  if (Status s = (*session)->AddSublayer(sublayer); !s) return Failed(s.error());
  WfpFilter filter;
  filter.name = args[0];
  filter.layer = kWfpLayerAleAuthConnectV4;
  filter.sublayer = *sublayer_key;
  filter.weight = WfpWeight::Uint64(1);
  filter.action = kWfpActionBlock;
  if (Result<uint64_t> id = (*session)->AddFilter(filter); !id) return Failed(id.error());
  std::cout << "ready" << std::endl;
  // The session's objects live as long as this process; whoever started it ends it.
  Context::Background().Wait();
  return 0;
}

}  // namespace

int WfpCommand(const Args& args) {
  if (args.empty()) return Usage("wfp show|hold-dynamic");
  const Args rest(args.begin() + 1, args.end());
  if (args[0] == "show") return ShowWfp(rest);
  if (args[0] == "hold-dynamic") return HoldDynamic(rest);
  return Usage("unknown wfp command \"" + args[0] + "\"");
}

}  // namespace vantora::platform::machine_tool
