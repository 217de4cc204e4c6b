#pragma once
// One buffer per thread for bytes read only to be counted. With a hundred
// connections a buffer each no longer stays in the cache, and the kernel's
// copy into them misses it on every line.
#include <cstddef>
#include <cstdint>

namespace orvalent {

// A read or send here gives or takes its bytes at once, so one buffer per
// thread can serve every connection; an overlapped one on Windows holds its
// buffer until it ends, so there a connection keeps its own.
#ifdef _WIN32
inline constexpr bool threadBuffersServe = false;
#else
inline constexpr bool threadBuffersServe = true;
#endif

inline constexpr std::size_t dropBufferBytes = 262144;

// This thread's buffer of dropBufferBytes. Its bytes are gone once the
// caller suspends: read into it only what is counted before then.
std::uint8_t* threadDropBuffer();

}  // namespace orvalent
