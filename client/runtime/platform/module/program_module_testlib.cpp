// A module for the loader's tests, built beside the test program.
extern "C" __attribute__((visibility("default"))) int VantoraModuleTestAnswer() { return 42; }
