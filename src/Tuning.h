#pragma once

// Every number the read path is tuned by, each with why. Figures measured for them are in
// docs/, not here.

#include <sys/types.h>

namespace tuning {

// Once a read runs into either limit the file reads as ended, so no file can keep the report
// busy for long or make it hold much memory.
// Distinct bytes of one file the library is given: long reads (a tag, a picture, padding)
// cost little time but are held, and this keeps the report under 1 GiB.
constexpr off_t readLimit = off_t{512} << 20;
// Of those, bytes given in short reads: the library's searches go through a file byte by byte,
// so this bounds the time one file can take.
constexpr off_t scanLimit = off_t{192} << 20;

}  // namespace tuning
