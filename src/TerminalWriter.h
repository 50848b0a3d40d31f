#pragma once

#include <memory>
#include <ostream>

// The report on a terminal. There the kernel's terminal code works on every byte written (each
// line end becomes CR LF), in the time of the thread that writes them; so the report goes out
// in large writes from a thread of its own, and the kernel works on one buffer on another core
// while the report is read into the next. A person still sees the blocks come: once the
// interval has passed since the last write, the thread writes the blocks not yet written, while
// the next entry is read, however long that takes. There is no timer and no signal.
//
// Each write ends where the listing or a block ends, or where a full buffer does. The report
// holds two buffers: once both are full, it waits for the write of the older. A write that
// fails ends the writing: the stream goes bad at the next block end or hand-over, with errno
// the write's reason. Where no thread is to be had, the main thread writes the same itself,
// reading the clock at block ends.
class TerminalWriter {
 public:
  // From now on, what `out` is given goes to the descriptor `fd` (a terminal's), until this
  // ends. out.flush() returns once every byte given so far is written.
  TerminalWriter(std::ostream& out, int fd);
  // Writes what is left, waits for every write, and gives `out` its own buffer back.
  ~TerminalWriter();
  TerminalWriter(const TerminalWriter&) = delete;
  TerminalWriter& operator=(const TerminalWriter&) = delete;

  // The listing, or a block, has just been given to `out`.
  void blockEnded();

 private:
  class Buffers;
  std::unique_ptr<Buffers> buffers_;
};
