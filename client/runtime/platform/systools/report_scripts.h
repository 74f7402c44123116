// The support report's PowerShell scripts, as the "powershell" stand-in runs them: each is
// recognised by the command it runs and answered from the emulated machine's state.
//   processes  Get-Process -Name '<name>', … | Format-Table Id, ProcessName, WorkingSet, CPU,
//              StartTime -AutoSize | Out-String: the machine's processes (the running ones and
//              the emulated process list) whose name, without ".exe", is one of the names, in
//              the console code page (the script sets no encoding).
//   dns        Get-DnsClientServerAddress (each interface's servers of each family, from the IP
//              helper's tables), Get-DnsClientGlobalSetting (the suffix search list and the
//              devolution settings under HKLM\SYSTEM\CurrentControlSet\Services\Tcpip\Parameters)
//              and Get-DnsClientNrptPolicy -Effective (the rules of the management service's
//              effective NRPT), in UTF-8.
//   adapters   Get-NetAdapter kept to Wintun or Vantora adapters, as a list, else the line
//              'No Wintun or Vantora adapter present'; then Get-NetIPInterface as a table. The
//              emulation keeps no MTU, so the NlMtu column is empty. UTF-8.
//   events     Get-WinEvent on the System log (Service Control Manager events that mention
//              Vantora, among the newest 200) and the Application log (events that mention
//              Vantora or xray, among the newest 300), at most 50 of each, newest first, one line
//              each in the machine's local time; or the script's line for none. UTF-8.
#pragma once

#include <optional>
#include <string_view>

#include "client/runtime/platform/systools/sc_tool.h"

namespace vantora::platform {

// The script's output, or nothing when `script` is none of these.
std::optional<ToolOutput> RunReportScript(std::string_view script);

}  // namespace vantora::platform
