// The read-ahead's streams on real files: an entry asked for ahead is read through the stream
// opened then, as the file was when it was checked, and no more streams are kept than the
// read-ahead's reach; the thread that opens them, ahead of the report, at its side or behind
// it, leaves every entry read right and nothing open or running at the end.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ReadAhead.h"
#include "ReadStream.h"
#include "Tag.h"
#include "Tuning.h"
#include "fixtures.h"
#include "folders.h"
#include "record.h"
#include "reference.h"

namespace fs = std::filesystem;

namespace {

int entriesOf(const char* folder) {
  int n = 0;
  if (DIR* d = opendir(folder)) {
    while (readdir(d) != nullptr) ++n;
    closedir(d);
  }
  return n;
}
int openDescriptors() { return entriesOf("/proc/self/fd"); }
int threads() { return entriesOf("/proc/self/task"); }
// The process's threads once a thread just joined has left the list too: the kernel wakes the
// joiner a moment before it takes the thread out.
int threadsAfterJoin(int expected) {
  for (int i = 0; i < 10000 && threads() != expected; ++i) usleep(1000);
  return threads();
}

// The cores this process may run on: where there is one, the read-ahead makes no thread.
cpu_set_t cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  EXPECT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  return set;
}

const std::vector<std::string> songs = {"cjk.flac", "accents.mp3", "vorbis.ogg", "opus.opus"};

// `count` songs in `folder`, in turn the fixtures above: their paths. One is opened, so that
// the checked open's own lasting descriptor is open before anything is counted.
std::vector<std::string> songFolder(const TempFolder& folder, std::size_t count) {
  std::vector<std::string> entries;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string& song = songs[i % songs.size()];
    const fs::path path = folder.path() / (std::to_string(i) + "-" + song);
    fs::copy_file(fixturePath(song), path);
    entries.push_back(path.string());
  }
  { ReadStream first(entries[0].c_str()); }
  return entries;
}

// Reads entry `i` as the report does: through the file kept for it, else opened now. Whether
// one was kept.
bool readEntry(FolderAhead& ahead, Tag& tag, const std::vector<std::string>& entries,
               std::size_t i) {
  const std::unique_ptr<ReadStream> opened = ahead.take(i);
  if (opened)
    tag.readTag(*opened, entries[i].c_str());
  else
    tag.readTag(entries[i].c_str());
  return opened != nullptr;
}

// An open that the test holds up at one entry's name: the thread is then still opening that
// entry, for as long as the test wants.
class HeldOpen {
 public:
  explicit HeldOpen(std::string path) {
    std::lock_guard<std::mutex> lock(mutex_);
    path_ = std::move(path);
    opening_ = released_ = false;
  }
  ~HeldOpen() { release(); }
  static CheckedFile open(const char* path, bool& inMemory) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (path == path_) {
        opening_ = true;
        changed_.notify_all();
        changed_.wait(lock, [] { return released_; });
      }
    }
    return FolderAhead::openAndAsk(path, inMemory);
  }
  void waitUntilOpening() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [] { return opening_; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  static inline std::mutex mutex_;
  static inline std::condition_variable changed_;
  static inline std::string path_;
  static inline bool opening_ = false;
  static inline bool released_ = false;
};

}  // namespace

// Entries asked for ahead and then replaced at their names (another song renamed over one, a
// pipe put at another, one removed) read as the songs that were there when they were asked
// for; an entry not asked for reads what is there when its turn comes.
TEST(FolderAhead, ReadsTheFileAsItWasWhenAskedFor) {
  TempFolder folder;
  const std::size_t count = tuning::filesAhead + 8;
  const std::vector<std::string> entries = songFolder(folder, count);
  std::vector<Metadata> asChecked;
  for (const std::string& e : entries) asChecked.push_back(throughFileStream(e));

  const int before = openDescriptors();
  FolderAhead ahead(entries);
  ahead.after(0, true);
  ahead.after(1, true);  // two in a row from the disk: the next ones are asked for
  // As many as the read-ahead reaches, or fewer where they were in memory already, once the
  // thread has opened them all.
  const std::size_t kept = ahead.kept();
  ASSERT_GE(kept, tuning::inMemoryToStop);
  ASSERT_LE(kept, tuning::filesAhead);
  EXPECT_LE(openDescriptors() - before, static_cast<int>(2 * kept));

  const fs::path other = folder.path() / "other.mp3";
  fs::copy_file(fixturePath("untagged.mp3"), other);
  fs::rename(other, entries[2]);                  // another song over it
  ASSERT_EQ(std::remove(entries[3].c_str()), 0);  // gone
  ASSERT_EQ(std::remove(entries[4].c_str()), 0);
  ASSERT_EQ(mkfifo(entries[4].c_str(), 0600), 0);  // a pipe in its place
  fs::copy_file(fixturePath("untagged.mp3"), entries[count - 1],
                fs::copy_options::overwrite_existing);  // not asked for yet
  asChecked[count - 1] = throughFileStream(entries[count - 1]);

  Tag tag;
  for (std::size_t i = 2; i < count; ++i) {
    SCOPED_TRACE(entries[i]);
    EXPECT_EQ(readEntry(ahead, tag, entries, i), i < 2 + kept);
    EXPECT_TRUE(sameRecord(tag.getMetadata(), asChecked[i]));
    EXPECT_NE(tag.getMetadata().samplerate, 0u);
  }
  EXPECT_EQ(ahead.kept(), 0u);
  EXPECT_EQ(openDescriptors(), before);
}

// The report comes to an entry that the thread is still opening: it waits, and reads the file
// the thread opened; every entry after it reads as it should.
TEST(FolderAhead, WaitsForAnEntryTheThreadIsOpening) {
  const cpu_set_t set = cores();
  if (CPU_COUNT(&set) < 2) GTEST_SKIP() << "one core to run on: the read-ahead makes no thread";
  TempFolder folder;
  const std::vector<std::string> entries = songFolder(folder, 3 * tuning::filesAhead);
  const int before = openDescriptors();
  FolderAhead ahead(entries, &HeldOpen::open);
  HeldOpen held(entries[2]);  // let go, at the latest, before the thread is joined
  ahead.after(0, true);
  ahead.after(1, true);
  held.waitUntilOpening();
  // Let go only once the report waits for it.
  std::thread releaser([&] {
    while (ahead.waitedForThread() == 0) std::this_thread::yield();
    held.release();
  });
  Tag tag;
  for (std::size_t i = 2; i < entries.size(); ++i) {
    SCOPED_TRACE(entries[i]);
    const bool kept = readEntry(ahead, tag, entries, i);
    if (i == 2) {
      releaser.join();
      ASSERT_TRUE(kept) << "entry 2 was being opened, yet not kept";
      EXPECT_EQ(ahead.waitedForThread(), 1u);
    }
    EXPECT_TRUE(sameRecord(tag.getMetadata(), fixture(songs[i % songs.size()])));
    // Said to come from the disk every time, so that asking, stopped by eight in a row in
    // memory, starts again at once.
    ahead.after(i, true);
  }
  EXPECT_EQ(ahead.kept(), 0u);
  EXPECT_EQ(openDescriptors(), before);
}

// The report ends while the thread is ahead of it, in the middle of an open or not: every file
// it opened is closed, and the thread is joined. A folder in memory makes no thread at all, nor
// does a process with one core to run on: it asks for the entries itself.
TEST(FolderAhead, EndingWhileTheThreadIsAheadClosesAllAndJoinsIt) {
  TempFolder folder;
  const std::vector<std::string> entries = songFolder(folder, 2 * tuning::filesAhead);
  const int descriptors = openDescriptors();
  const int before = threads();
  {
    FolderAhead ahead(entries);
    for (std::size_t i = 0; i < entries.size(); ++i) ahead.after(i, false);
    EXPECT_EQ(threads(), before) << "a folder in memory made a thread";
    EXPECT_EQ(ahead.kept(), 0u);
  }
  const cpu_set_t set = cores();
  {
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int c = 0; c < CPU_SETSIZE; ++c)
      if (CPU_ISSET(c, &set)) {
        CPU_SET(c, &one);
        break;
      }
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    {
      FolderAhead ahead(entries);
      ahead.after(0, true);
      ahead.after(1, true);
      EXPECT_EQ(threads(), before) << "a thread on one core";
      EXPECT_GE(ahead.kept(), tuning::inMemoryToStop);
      EXPECT_NE(ahead.take(2), nullptr);
    }
    ASSERT_EQ(sched_setaffinity(0, sizeof set, &set), 0);
    EXPECT_EQ(openDescriptors(), descriptors);
  }
  if (CPU_COUNT(&set) < 2) GTEST_SKIP() << "one core to run on: the read-ahead makes no thread";
  // Held at the first entry asked for, or at one after a few opened (the copies are in
  // memory: asking stops after eight).
  for (const std::size_t heldAt : {std::size_t{2}, std::size_t{6}}) {
    SCOPED_TRACE(heldAt);
    {
      FolderAhead ahead(entries, &HeldOpen::open);
      HeldOpen held(entries[heldAt]);  // let go, at the latest, before the thread is joined
      ahead.after(0, true);
      ahead.after(1, true);
      EXPECT_EQ(threads(), before + 1);
      held.waitUntilOpening();
      EXPECT_GE(openDescriptors(), descriptors + 2 * static_cast<int>(heldAt - 2));
      if (heldAt > 2) {
        const std::unique_ptr<ReadStream> first = ahead.take(2);
        EXPECT_NE(first, nullptr);
      }
      held.release();
    }
    EXPECT_EQ(openDescriptors(), descriptors);
    EXPECT_EQ(threadsAfterJoin(before), before);
  }
  {
    FolderAhead ahead(entries);  // wherever the thread is when the report ends
    ahead.after(0, true);
    ahead.after(1, true);
  }
  EXPECT_EQ(openDescriptors(), descriptors);
  EXPECT_EQ(threadsAfterJoin(before), before);
}

// However the report and the thread interleave (the thread ahead, opening the entry the report
// comes to, or behind it), each entry is read once, as it is, and nothing is left open.
TEST(FolderAhead, ReadsEveryEntryHoweverTheThreadRuns) {
  TempFolder folder;
  const std::vector<std::string> entries = songFolder(folder, 4 * tuning::filesAhead);
  const int before = openDescriptors();
  for (int pass = 0; pass < 3; ++pass) {
    SCOPED_TRACE(pass);
    FolderAhead ahead(entries);
    Tag tag;
    std::size_t taken = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      SCOPED_TRACE(entries[i]);
      taken += readEntry(ahead, tag, entries, i);
      EXPECT_TRUE(sameRecord(tag.getMetadata(), fixture(songs[i % songs.size()])));
      ahead.after(i, true);
    }
    // Once asking began (after entries 0 and 1), every entry was asked for, by the thread or,
    // where it was behind, in turn.
    EXPECT_EQ(taken, entries.size() - 2);
    EXPECT_EQ(ahead.kept(), 0u);
  }
  EXPECT_EQ(openDescriptors(), before);
}
