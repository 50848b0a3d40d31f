#pragma once

// Every number the read path is tuned by, each with why. Figures measured for them are in
// docs/read-path.md, not here.

#include <sys/types.h>

#include <chrono>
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

// Fetches (docs/read-path.md defines the words).
// A jump's fetch: the library reads a few KiB at a song's head and tail, so a small song comes
// in one fetch; smaller ones cost more calls than the copying they save.
constexpr std::size_t firstFetch = 16 * 1024;
// The most a fetch that reads on doubles to; reads up to this long come out of the cache
// (short reads), longer ones go straight into the library's buffer.
constexpr std::size_t largestFetch = 64 * 1024;
// Cached fetches: a song's head, its tail and a walk between them, and one more.
constexpr int extents = 4;
// A file up to this size that has taken this many fetches is fetched whole, once, and held
// for every read after: TagLib walks an Ogg stream's pages three times, each page a fetch of
// its own. A song with a cover of up to about 0.7 MiB fits (base64 makes it a third larger).
// The held file adds to TagLib's own peak on such a song (its comment packet put together
// twice at once), so a larger one would raise the report's peak memory by its size.
constexpr off_t holdWhole = off_t{1} << 20;
constexpr int fetchesBeforeWhole = 8;
// A jump that used at most this of its fetch, with at most this asked besides, was wasted:
// the headers of a fragmented MP4's fragments are each under 1 KiB.
constexpr std::size_t smallUse = 4 * 1024;
// Small fetches end for good after this many reads on past them, so that no walk costs many
// more calls than with full ones.
constexpr int maxOverflows = 8;
// A small fetch is rounded up to this, so that a part a little longer than the last still fits.
constexpr std::size_t smallFetchRounding = 64;
// The kernel reads ahead of a walk forwards only: on one backwards, this much below it is asked
// for at a time, without waiting, so the walk seldom waits for the disk.
constexpr off_t backAhead = off_t{4} << 20;

// Zero steps (ZeroSteps.h). TagLib's searches read a file this much at a time (its
// File::bufferSize(), the same in every TagLib 2).
constexpr std::size_t searchStep = 1024;
// Steps of zeros a search is given in full before the next give a single zero byte: more than
// the 51 packets of one step's size an Ogg page can hold, the one run of such reads that no
// header parts; 64 KiB, under 2 ms of a search's time.
constexpr long long zeroStepsInFull = 64;

// Holes: looked for this far before a read, doubling up to the most while walks back find
// hole throughout, so that a walk back through a long hole asks seldom.
constexpr off_t holeLookBack = off_t{1} << 20;
constexpr off_t holeLookBackMost = off_t{1} << 30;

// The read-ahead of a folder from a cold disk (ReadAhead.h).
// Files asked for ahead of the one being read, each opened then (on the read-ahead's thread)
// and read through that descriptor: enough for the disk to work while the library parses. Asked in
// batches, once fewer than `refillBelow` are left ahead, so that the disk gets many at once; each
// holds two descriptors.
constexpr std::size_t filesAhead = 32;
constexpr std::size_t refillBelow = 16;
// Asking stops once this many in a row were in memory already: a folder in memory soon stops.
constexpr std::size_t inMemoryToStop = 8;
// A file up to this size is asked for whole: its cover and tags may fill most of it, and the
// library reads them all.
constexpr off_t prefetchWhole = off_t{2} << 20;
// Of a longer one, the head (with the tag there however long) and the tail, which the library
// reads; the audio between stays on the disk.
constexpr off_t prefetchHead = off_t{128} << 10;
constexpr off_t prefetchTail = off_t{64} << 10;

// glibc's allocator. TagLib allocates and frees a buffer the size of each tag and cover it
// reads; left to its defaults, glibc maps and unmaps the large ones and hands memory back after
// each file, so the same pages fault in again file after file.
// Blocks up to this size come from the heap, and stay there for the next file.
constexpr int mmapThreshold = 32 << 20;
// Free memory at the heap's top is handed back past this: as much as the largest block the heap
// holds, so any one file's blocks are kept for the next, but not the pieces of a huge picture
// (an Ogg comment is put together page by page), which would raise the peak above the pieces'.
constexpr int trimThreshold = mmapThreshold;

// The report on a terminal (TerminalWriter.h).
// When blocks come slowly, the writer writes those not yet written once this has passed since
// its last write ended: so each block is shown at most about this after it was read, whatever
// the next entry costs, and a person takes a pause shorter than a tenth of a second for none.
constexpr std::chrono::milliseconds terminalInterval{50};
// When they come quickly, the most written at once, and the size of each of the two buffers:
// at 64 KiB the writes' own cost is lost in the terminal code's work on the bytes.
constexpr std::size_t terminalBuffer = 64 << 10;

}  // namespace tuning
