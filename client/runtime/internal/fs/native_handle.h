// The native form of an open file, folder, socket or process handle: a descriptor on Linux, a
// HANDLE on Windows. The file operation table passes it; platform::FileHandle owns one (its
// Native type is this one, checked where the ports meet the table).
#pragma once

#include <cstdint>

namespace vantora::fs {

#if defined(_WIN32)
using NativeHandle = void*;
// INVALID_HANDLE_VALUE.
inline const NativeHandle kNoHandle = reinterpret_cast<NativeHandle>(static_cast<intptr_t>(-1));
#else
using NativeHandle = int;
inline constexpr NativeHandle kNoHandle = -1;
#endif

}  // namespace vantora::fs
