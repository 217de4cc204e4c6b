#pragma once
// orvalent-cli: one speed test on a terminal or for a script.
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

namespace orvalent::cli {

struct Terminal {
  std::ostream& out;
  std::ostream& err;
  bool outIsTerminal = false;
  bool errIsTerminal = false;
  // Called on every live report of a run (tests use it to act mid-run).
  std::function<void()> onProgress;
  // The width of the terminal in columns, asked at every redraw (it may
  // change); 0 when unknown.
  std::function<int()> columns;
  // The terminal acts on the escape sequences that redraw the live line in
  // place; a console that would print them gets no live line.
  bool redraws = true;
  // out writes each "\n" as "\r\n" on its own (Windows' text mode).
  bool textMode = false;
};

// At most n characters of a UTF-8 text, for lines that must fit a terminal.
std::string cutToColumns(const std::string& text, std::size_t n);

// Runs the command line; returns the exit status (0 done, 1 failed, 2 usage,
// 130 stopped; runs on a schedule end with 0 when stopped).
int runCli(const std::vector<std::string>& args, Terminal term);

// What Ctrl-C does: the first press finishes an unlimited run or stops a timed
// one, the second stops at once; runs on a schedule end. Safe to call from any
// thread.
void interrupt();

}  // namespace orvalent::cli
