// The read-ahead's streams on real files: an entry asked for ahead is read through the stream
// opened then, as the file was when it was checked, and no more streams are kept than the
// read-ahead's reach.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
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

int openDescriptors() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d) != nullptr) ++n;
    closedir(d);
  }
  return n;
}

}  // namespace

// Entries asked for ahead and then replaced at their names (another song renamed over one, a
// pipe put at another, one removed) read as the songs that were there when they were asked
// for; an entry not asked for reads what is there when its turn comes.
TEST(FolderAhead, ReadsTheFileAsItWasWhenAskedFor) {
  TempFolder folder;
  std::vector<std::string> entries;
  const std::vector<std::string> songs = {"cjk.flac", "accents.mp3", "vorbis.ogg", "opus.opus"};
  const std::size_t count = tuning::filesAhead + 8;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string& song = songs[i % songs.size()];
    const fs::path path = folder.path() / (std::to_string(i) + "-" + song);
    fs::copy_file(fixturePath(song), path);
    entries.push_back(path.string());
  }
  std::vector<Metadata> asChecked;
  for (const std::string& e : entries) asChecked.push_back(throughFileStream(e));

  { ReadStream first(entries[0].c_str()); }  // the stream's own lasting descriptors, if any
  const int before = openDescriptors();
  FolderAhead ahead(entries);
  ahead.after(0, true);
  ahead.after(1, true);  // two in a row from the disk: the next ones are asked for
  // As many as the read-ahead reaches, or fewer where they were in memory already.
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
    const std::unique_ptr<ReadStream> opened = ahead.take(i);
    EXPECT_EQ(opened != nullptr, i < 2 + kept);
    if (opened)
      tag.readTag(*opened, entries[i].c_str());
    else
      tag.readTag(entries[i].c_str());
    EXPECT_TRUE(sameRecord(tag.getMetadata(), asChecked[i]));
    EXPECT_NE(tag.getMetadata().samplerate, 0u);
  }
  EXPECT_EQ(ahead.kept(), 0u);
  EXPECT_EQ(openDescriptors(), before);
}
