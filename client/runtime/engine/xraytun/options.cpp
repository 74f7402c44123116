/*
 * Holds the built-in route, process and domain tables and turns a caller's partial options into a
 * complete record. DefaultXrayTunOptions builds a fresh record on each call, taking its exclude
 * routes from the table through ToList. ResolveXrayTunOptions starts from that record and lays the
 * given fields over it one by one. An empty text, an empty list, a zero MTU or an absent flag
 * keeps the default, while exclude routes and process bypasses are added to it. The tables are
 * constant, and changing a returned record leaves them as they are.
 */
#include "client/runtime/engine/xraytun/options.h"

#include "client/runtime/internal/ids/service_domains.h"

namespace vantora::engine {

const std::array<std::string_view, 1> DefaultTunExcludeRoutes = {"100.64.0.0/10"};

const std::array<std::string_view, 5> DefaultTunLANRoutes = {
    "10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "127.0.0.0/8", "169.254.0.0/16"};

// Multicast DNS and LLMNR groups, so local name discovery keeps working.
const std::array<std::string_view, 2> DefaultTunLANDiscoveryRoutes = {"224.0.0.251/32",
                                                                      "224.0.0.252/32"};

// Matcher prefixes of Xray domain rules, colon included. "domain:example.com" covers the name and
// its subdomains, "full:example.com" just that exact name.
const std::array<std::string_view, 5> domainRulePrefixes = {
    "full:", "domain:", "regexp:", "keyword:", "dotless:"};

// The size is part of the type and is repeated in the header, so adding or removing a name means
// changing both. Too small a size does not compile, but too large a one compiles and leaves empty
// names at the end.
const std::array<std::string_view, 60> DefaultGameBypassProcesses = {
    "RobloxPlayerVuru.exe",
    "RobRun.exe",
    "RobloxPlayer.exe",
    "RobloxStudioVuru.exe",
    "RobloxStudio.exe",
    "dota2.exe",
    "cs2.exe",
    "csgo.exe",
    "hl2.exe",
    "steam.exe",
    "steamwebhelper.exe",
    "steamservice.exe",
    "FortniteClient-Win64-Shipping.exe",
    "FortniteClient-Win64-Shipping_EAC.exe",
    "FortniteClient-Win64-Shipping_BE.exe",
    "FortniteLauncher.exe",
    "EpicGamesLauncher.exe",
    "UnrealVersionSelector.exe",
    "LeagueClient.exe",
    "LeagueClientUx.exe",
    "League of Legends.exe",
    "VALORANT-Win64-Shipping.exe",
    "VALORANT.exe",
    "RiotClientServices.exe",
    "vgc.exe",
    "vgtray.exe",
    "Battle.net.exe",
    "Overwatch.exe",
    "TslGame.exe",
    "TslGame_BE.exe",
    "TslGame_UC.exe",
    "ExecPubg.exe",
    "GenshinImpact.exe",
    "YuanShen.exe",
    "StarRail.exe",
    "ZenlessZoneZero.exe",
    "HoYoPlay.exe",
    "wot.exe",
    "WorldOfTanks.exe",
    "tanki.exe",
    "Tanks.exe",
    "wgc.exe",
    "lgc.exe",
    "warface.exe",
    "r5apex.exe",
    "r5apex_dx12.exe",
    "Minecraft.exe",
    "MinecraftLauncher.exe",
    "Minecraft.Windows.exe",
    "RustClient.exe",
    "Rust.exe",
    "EscapeFromTarkov.exe",
    "EscapeFromTarkov_BE.exe",
    "BsgLauncher.exe",
    "EasyAntiCheat.exe",
    "EasyAntiCheat_EOS.exe",
    "BEService.exe",
    "BEService_x64.exe",
    "faceitclient.exe",
    "faceitservice.exe",
};

// Game stores and launchers, publishers and their game services, anti-cheat and matchmaking.
const std::array<std::string_view, 47> DefaultGameBypassDomains = {
    "domain:steampowered.com",
    "domain:steamcommunity.com",
    "domain:steamcontent.com",
    "domain:steamserver.net",
    "domain:valvesoftware.com",
    "domain:dota2.com",
    "domain:counter-strike.net",
    "domain:epicgames.com",
    "domain:epicgames.dev",
    "domain:unrealengine.com",
    "domain:riotgames.com",
    "domain:riotcdn.net",
    "domain:leagueoflegends.com",
    "domain:playvalorant.com",
    "domain:battle.net",
    "domain:blizzard.com",
    "domain:playoverwatch.com",
    "domain:activision.com",
    "domain:callofduty.com",
    "domain:ea.com",
    "domain:ubisoft.com",
    "domain:ubi.com",
    "domain:rockstargames.com",
    "domain:xboxlive.com",
    "domain:playstation.net",
    "domain:playstation.com",
    "domain:nintendo.net",
    "domain:gog.com",
    "domain:roblox.com",
    "domain:rbxcdn.com",
    "domain:minecraft.net",
    "domain:mojang.com",
    "domain:hoyoverse.com",
    "domain:mihoyo.com",
    "domain:wargaming.net",
    "domain:worldoftanks.com",
    "domain:lesta.ru",
    "domain:tankionline.com",
    "domain:pubg.com",
    "domain:krafton.com",
    "domain:escapefromtarkov.com",
    "domain:battlestategames.com",
    "domain:facepunch.com",
    "domain:my.games",
    "domain:faceit.com",
    "domain:easyanticheat.net",
    "domain:battleye.com",
};

// The size must agree with the source table and with the header, since arrays of different sizes
// do not convert into each other.
const std::array<std::string_view, 2> kOwnServiceDomains = ids::kServiceDomains;

namespace {

// Copies the views into strings owned by the list, so a caller may append to or edit the result.
template <size_t N>
std::vector<std::string> ToList(const std::array<std::string_view, N>& table) {
  return std::vector<std::string>(table.begin(), table.end());
}

}  // namespace

// Server addresses, DNS servers, process bypasses, custom domains and the server's bypass policy
// stay empty or absent here.
XrayTunOptions DefaultXrayTunOptions() {
  XrayTunOptions o;
  o.AdapterName = "Vantora";
  o.AdapterDesc = "Wintun";
  o.MTU = 1420;
  o.Gateway = {"10.0.0.1/24"};
  o.AutoSystemRoutingTable = {"0.0.0.0/0"};
  o.AutoOutboundsInterface = "auto";
  o.AutoSystemWfpBlockLeak = {"dns", "misconfigtun"};
  o.BlockIPv6 = true;
  o.ExcludeRoutes = ToList(DefaultTunExcludeRoutes);
  o.TransportProtocol = "auto";
  o.LanBypass = true;
  o.GameBypass = true;
  o.KeepExistingInbounds = true;
  return o;
}

XrayTunOptions ResolveXrayTunOptions(const XrayTunOptions* given) {
  XrayTunOptions o = DefaultXrayTunOptions();
  if (given == nullptr) return o;
  const XrayTunOptions& g = *given;
  if (!g.AdapterName.empty()) o.AdapterName = g.AdapterName;
  if (!g.AdapterDesc.empty()) o.AdapterDesc = g.AdapterDesc;
  if (g.MTU != 0) o.MTU = g.MTU;
  if (!g.Gateway.empty()) o.Gateway = g.Gateway;
  if (!g.DNSServers.empty()) o.DNSServers = g.DNSServers;
  if (!g.AutoSystemRoutingTable.empty()) o.AutoSystemRoutingTable = g.AutoSystemRoutingTable;
  if (!g.AutoOutboundsInterface.empty()) o.AutoOutboundsInterface = g.AutoOutboundsInterface;
  if (!g.AutoSystemWfpBlockLeak.empty()) o.AutoSystemWfpBlockLeak = g.AutoSystemWfpBlockLeak;
  // Tests whether the flag is present, not its value, so an explicit false gets through and
  // replaces the default true. The other flags below work the same way.
  if (g.BlockIPv6) o.BlockIPv6 = g.BlockIPv6;
  // Appended without removing repeats: a record that already holds the default route ends up with
  // it twice.
  o.ExcludeRoutes.insert(o.ExcludeRoutes.end(), g.ExcludeRoutes.begin(), g.ExcludeRoutes.end());
  if (!g.ServerAddresses.empty()) o.ServerAddresses = g.ServerAddresses;
  if (!g.TransportProtocol.empty()) o.TransportProtocol = g.TransportProtocol;
  if (g.LanBypass) o.LanBypass = g.LanBypass;
  if (g.GameBypass) o.GameBypass = g.GameBypass;
  o.ProcessBypass.insert(o.ProcessBypass.end(), g.ProcessBypass.begin(), g.ProcessBypass.end());
  // There is no default policy, so the result stays absent unless the caller gave one, and absent
  // differs from a present policy with default members.
  if (g.ServerProcessBypass) o.ServerProcessBypass = g.ServerProcessBypass;
  if (!g.CustomBypassDomains.empty()) o.CustomBypassDomains = g.CustomBypassDomains;
  if (g.KeepExistingInbounds) o.KeepExistingInbounds = g.KeepExistingInbounds;
  return o;
}

}  // namespace vantora::engine
