#pragma once

// Every number the read path is tuned by, each with why. Figures measured for them are in
// docs/, not here.

#include <sys/types.h>

#include <cstddef>

namespace tuning {

// Bytes the small-block lists (Memory.cpp) may hold for the next file: far more than a plain
// song or one with a cover frees, far less than a hostile file of millions of small objects.
constexpr std::size_t listsHold = std::size_t{1} << 20;

// Once a read runs into either limit the file reads as ended, so no file can keep the report
// busy for long or make it hold much memory.
// Distinct bytes of one file the library is given: long reads (a tag, a picture, padding)
// cost little time but are held, and this keeps the report under 1 GiB.
constexpr off_t readLimit = off_t{512} << 20;
// Of those, bytes given in short reads: the library's searches go through a file byte by byte,
// so this bounds the time one file can take.
constexpr off_t scanLimit = off_t{192} << 20;

}  // namespace tuning
