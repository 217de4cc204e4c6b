#pragma once
// The closed sets a run is described by. Inside the engine they are words;
// they become text only at its edges: JSON, the page's events, the command
// line and the result record.
#include <string_view>

namespace orvalent::client {

enum class Direction { down, up };
enum class Proto { http, ws };
enum class Mode { sequential, simultaneous };

constexpr std::string_view toText(Direction d) { return d == Direction::down ? "down" : "up"; }
constexpr std::string_view toText(Proto p) { return p == Proto::ws ? "ws" : "http"; }
constexpr std::string_view toText(Mode m) { return m == Mode::simultaneous ? "simultaneous" : "sequential"; }

// As settings have always been read: anything but "ws" is HTTP, anything but
// "simultaneous" is one direction after the other.
constexpr Proto protoFrom(std::string_view text) { return text == "ws" ? Proto::ws : Proto::http; }
constexpr Mode modeFrom(std::string_view text) { return text == "simultaneous" ? Mode::simultaneous : Mode::sequential; }

}  // namespace orvalent::client
