#pragma once
// A socket that always has bytes or room never makes its reader or writer
// wait, and a coroutine that never waits keeps its thread: on a loop of its
// own, no other connection there would be accepted, read or answered. Loops
// that read or write at once count what they moved here, and once a turn's
// worth has moved since this thread last waited, let the others run first.
#include <cstddef>

namespace orvalent {

// Counts bytes moved without waiting.
void turnMoved(std::size_t bytes);

// True once a turn's worth has moved since this thread last waited; the
// next turn starts then.
bool turnSpent();

// A wait hands the thread to the others anyway.
void turnWaited();

}  // namespace orvalent
