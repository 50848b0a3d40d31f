#pragma once

// Every number the read path is tuned by, each with why. Figures measured for them are in
// docs/, not here.

#include <sys/types.h>

#include <chrono>
#include <cstddef>

namespace tuning {

// Once a read runs into either limit the file reads as ended, so no file can keep the report
// busy for long or make it hold much memory.
// Distinct bytes of one file the library is given: long reads (a tag, a picture, padding)
// cost little time but are held, and this keeps the report under 1 GiB.
constexpr off_t readLimit = off_t{512} << 20;
// Of those, bytes given in short reads: the library's searches go through a file byte by byte,
// so this bounds the time one file can take.
constexpr off_t scanLimit = off_t{192} << 20;

// On a terminal: the longest a block read waits, when later blocks come slowly, before it is
// written; people take a pause of a tenth of a second for none.
constexpr std::chrono::milliseconds terminalInterval{50};
// and the most written at once there, when they come quickly.
constexpr std::size_t terminalBuffer = 64 << 10;

}  // namespace tuning
