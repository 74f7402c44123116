// What both ends of the hand-off share: the little-endian header words of a message and the
// check that the other end of a local connection runs as this user.
#pragma once

#include <QtGlobal>

namespace vantora::window {

inline constexpr int kHeaderBytes = 8;

inline void PutLe(char* out, quint32 v) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

inline quint32 GetLe(const char* in) {
  quint32 v = 0;
  for (int i = 0; i < 4; ++i) v |= quint32(static_cast<unsigned char>(in[i])) << (8 * i);
  return v;
}

// True when the process at the other end of the connected local socket runs as this user.
bool SameUserPeer(qintptr socket_descriptor);

}  // namespace vantora::window
