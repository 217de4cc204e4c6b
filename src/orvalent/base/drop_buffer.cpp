/*
 * Allocates a thread's buffer on its first call and frees it at thread exit.
 */
#include "orvalent/base/drop_buffer.hpp"

#include <memory>

namespace orvalent {

std::uint8_t* threadDropBuffer() {
  thread_local auto buf = std::make_unique_for_overwrite<std::uint8_t[]>(dropBufferBytes);
  return buf.get();
}

}  // namespace orvalent
