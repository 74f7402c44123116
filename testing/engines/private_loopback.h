// A loopback of the test's own: free ports that test programs running side by side pick and
// release (for the cores they start, or that the engine manager picks for them) can otherwise
// be handed to two programs at once, and one of them then finds its port taken.
#pragma once

namespace vantora::testing {

// Moves this test program into a network namespace of its own whose loopback interface is up;
// every thread and process started afterwards shares it. Call it first thing in a test, on the
// main thread; later calls do nothing. Without the right to make a namespace (not root), or
// when the loopback cannot be brought up, the program stays where it was.
void UsePrivateLoopback();

// UsePrivateLoopback, then whether the program now has a namespace of its own: a test that
// serves on a fixed port (a backend's 443) skips without one.
bool HasPrivateLoopback();

}  // namespace vantora::testing
