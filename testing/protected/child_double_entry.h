// The protected child's entry as the test programs run it: behind the cleared deployment switch,
// with a runner whose bootstrap holds an owner and a prepared host that are doubles but publishes
// the real protected host.token (Vantora in its ProgramData, readable by the caller named beside
// the image), or with the product's own runner. Its instructions sit beside its image in
// "<image>.double.json": {"caller": SID, "exitCode": n, "productRunner": bool}; it exits with that
// code after a clean run and with 1 after any failure, printing nothing (with the product's
// runner, the failure's text goes to "<image>.double.error"). Test-only.
#pragma once

namespace vantora::protecteddeploy::testing {

// The program's main for the child entry's arguments (the verb first after the program).
int RunProtectedChildDouble(int argc, char** argv);

}  // namespace vantora::protecteddeploy::testing
