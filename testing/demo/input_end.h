// The demo programs live as long as the run that started them holds their standard input.
#pragma once

namespace vantora::testing::demo {

// Waits until standard input ends (or cannot be read), or `fd` or `also` becomes readable: true
// for the latter. A negative descriptor is not waited for. What arrives on standard input
// meanwhile is read and dropped.
bool WaitForInputEndOr(int fd, int also = -1);

}  // namespace vantora::testing::demo
