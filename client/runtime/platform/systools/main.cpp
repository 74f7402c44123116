// vantora-systools: the multi-call stand-in for Windows system tools.
#include "client/runtime/platform/systools/systools.h"

int main(int argc, char** argv) { return vantora::platform::RunSystemTool(argc, argv); }
