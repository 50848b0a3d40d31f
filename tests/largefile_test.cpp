// Large real files, made here by real encoders and then looped, padded or cut by real tools:
// each makes TagLib read well over 64 MiB, and each gives the same record through the tool's
// stream as through TagLib's own FileStream. The files lie in the build tree (sparse where the
// format allows) and are removed afterwards.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <taglib/apetag.h>
#include <taglib/attachedpictureframe.h>
#include <taglib/audioproperties.h>
#include <taglib/fileref.h>
#include <taglib/id3v2tag.h>
#include <taglib/tag.h>
#include <taglib/tfilestream.h>

#include "File.h"
#include "Tag.h"
#include "fixtures.h"
#include "record.h"
#include "reference.h"
#include "run.h"

namespace fs = std::filesystem;

namespace {

constexpr long long MiB = 1LL << 20;

// Runs `argv` (no shell), its output into `log`; "" when it ends with status 0, else why not.
std::string runTool(const std::vector<std::string>& argv, const fs::path& log) {
  const Outcome r = run(argv, Stdout::to(log.string()));
  if (r.status == 0) return "";
  if (r.status == 127 && r.err.rfind("run: cannot run ", 0) == 0)
    return argv[0] + " is not installed (scripts/install-deps tests installs it)";
  std::string output = readFile(log) + r.err;
  if (output.size() > 2000) output = output.substr(output.size() - 2000);
  return argv[0] + " failed: " + output;
}

// Writes `bytes` to `path`, leaving a hole wherever a whole 64 KiB block is zeros.
void writeSparse(const fs::path& path, const std::string& bytes) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  constexpr std::size_t block = 64 * 1024;
  static const std::string zeros(block, '\0');
  for (std::size_t at = 0; at < bytes.size(); at += block) {
    const std::size_t n = std::min(block, bytes.size() - at);
    if (n == block && bytes.compare(at, block, zeros) == 0) continue;
    ASSERT_EQ(pwrite(fd, bytes.data() + at, n, static_cast<off_t>(at)), static_cast<ssize_t>(n));
  }
  ASSERT_EQ(ftruncate(fd, static_cast<off_t>(bytes.size())), 0);
  close(fd);
}

unsigned long long bigEndian(const std::string& bytes, std::size_t at, int n) {
  unsigned long long v = 0;
  for (int i = 0; i < n; ++i) v = v << 8 | static_cast<unsigned char>(bytes[at + i]);
  return v;
}

// The metadata blocks of a FLAC file, each with its 4-byte header; `audio` is where the frames
// begin.
struct FlacLayout {
  std::vector<std::string> blocks;
  std::size_t audio = 0;
};

FlacLayout flacLayout(const std::string& bytes) {
  FlacLayout layout;
  std::size_t at = 4;  // after "fLaC"
  for (bool last = false; !last && at + 4 <= bytes.size();) {
    last = (bytes[at] & 0x80) != 0;
    const std::size_t size = 4 + bigEndian(bytes, at + 1, 3);
    layout.blocks.push_back(bytes.substr(at, size));
    at += size;
  }
  layout.audio = at;
  return layout;
}

// One 8-byte header read of TagLib's MP4 walk.
struct HeaderRead {
  long long offset;
  bool insideFragment;  // a header within a `moof`, not the moof's own
};

// The header reads TagLib's walk of an MP4 file makes, in order: every box's header, and the
// children of its containers (it reads a `meta` box's first child to tell its kind).
void mp4Walk(const std::string& bytes, long long begin, long long end, bool top, bool inFragment,
             std::vector<HeaderRead>& reads) {
  static const std::vector<std::string> containers = {
      "moov", "udta", "mdia", "meta", "ilst", "stbl", "minf", "moof", "traf", "trak", "stsd"};
  const auto size = static_cast<long long>(bytes.size());
  for (long long at = begin; top ? at + 8 <= end : at < end;) {
    reads.push_back({at, inFragment});
    if (at + 8 > size) return;
    long long length = static_cast<long long>(bigEndian(bytes, at, 4));
    long long children = at + 8;
    if (length == 1) {
      reads.push_back({at + 8, inFragment});
      length = static_cast<long long>(bigEndian(bytes, at + 8, 8));
      children += 8;
    } else if (length == 0) {
      length = size - at;
    }
    if (length < 8 || length > size - at) return;
    const std::string name = bytes.substr(at + 4, 4);
    for (const std::string& c : containers) {
      if (name != c) continue;
      if (name == "meta") {
        reads.push_back({children, inFragment});
        const std::string next = children + 8 <= size ? bytes.substr(children + 4, 4) : "";
        if (next != "hdlr" && next != "ilst" && next != "mhdr" && next != "ctry" && next != "lang")
          children += 4;
      } else if (name == "stsd") {
        children += 8;
      }
      mp4Walk(bytes, children, at + length, false, inFragment || name == "moof", reads);
      break;
    }
    at += length;
  }
}

// Whether a read budget of 64 MiB counted in whole 64 KiB cache blocks (each block counted in
// full when first touched), which the stream once had, runs out on a header inside a fragment:
// TagLib then rejects the whole file. Reads from `shiftFrom` on are moved by `shift`.
bool blockBudgetEndsInsideAFragment(const std::vector<HeaderRead>& reads, long long shift = 0,
                                    long long shiftFrom = 0) {
  constexpr std::size_t budget = 1024;  // blocks
  std::vector<bool> seen;
  std::size_t counted = 0;
  for (const HeaderRead& r : reads) {
    const long long at = r.offset + (r.offset >= shiftFrom ? shift : 0);
    const auto first = static_cast<std::size_t>(at >> 16);
    const auto last = static_cast<std::size_t>((at + 7) >> 16);
    if (seen.size() <= last) seen.resize(last + 1);
    const std::size_t fresh = !seen[first] + (last != first && !seen[last]);
    if (counted + fresh > budget) return r.insideFragment;
    seen[first] = seen[last] = true;
    counted += fresh;
  }
  return false;
}

// The large files, each made on first use, in a folder of the build tree (where /tmp may be
// too small for them) that is removed with them.
class LargeFiles : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    std::string pattern = std::string(BUILD_TREE) + "/largefiles-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr) << pattern << ": " << std::strerror(errno);
    place_ = pattern;
  }
  static void TearDownTestSuite() {
    made_.clear();
    if (!place_.empty()) {
      EXPECT_EQ(removeOurFolder(place_), "");
    }
    place_.clear();
  }

  static fs::path in(const std::string& name) { return fs::path(place_) / name; }
  // Runs a tool, failing the test with its reason.
  static void tool(const std::vector<std::string>& argv) {
    ASSERT_EQ(runTool(argv, in("tool.log")), "");
  }
  // The path of the file `make` writes as `name`, made once a run.
  static fs::path file(const std::string& name, const std::function<void(const fs::path&)>& make) {
    if (made_.count(name) == 0) {
      make(in(name));
      if (::testing::Test::HasFatalFailure()) return {};
      made_.insert(name);
    }
    return in(name);
  }

 private:
  inline static std::string place_;
  inline static std::set<std::string> made_;
};

const std::vector<std::string> songTags = {"-metadata", "artist=Ensemble Café",
                                           "-metadata", "title=Étude n° 11",
                                           "-metadata", "album=Large",
                                           "-metadata", "track=3",
                                           "-metadata", "date=2024",
                                           "-metadata", "genre=Classical"};

// Seconds of pink noise, which no encoder squeezes away, as a WAV file.
void noise(const fs::path& out, int seconds) {
  LargeFiles::tool({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                    "anoisesrc=c=pink:r=44100:a=0.3:seed=11:d=" + std::to_string(seconds), "-ac",
                    "2", "-fflags", "+bitexact", out.string()});
}

// The same song as Opus, encoded by opusenc at `bitrate` kb/s from the WAV file `wav`.
void opusSong(const fs::path& wav, const fs::path& out, const char* bitrate) {
  LargeFiles::tool({"opusenc", "--quiet", "--bitrate", bitrate, "--artist", "Ensemble Café",
                    "--title", "Étude n° 11", "--album", "Large", "--tracknumber", "3", "--date",
                    "2024", "--genre", "Classical", wav.string(), out.string()});
}

// A short real encode.
void shortFlac(const fs::path& out) {
  const fs::path wav = LargeFiles::in("flac.wav");
  noise(wav, 5);
  if (::testing::Test::HasFatalFailure()) return;
  LargeFiles::tool({"flac", "--silent", "-f", "--no-utf8-convert", "-T", "ARTIST=Ensemble Café",
                    "-T", "TITLE=Étude n° 11", "-T", "ALBUM=Large", "-T", "TRACKNUMBER=3", "-T",
                    "DATE=2024", "-T", "GENRE=Classical", "-o", out.string(), wav.string()});
}

// VBR MP3, 20 seconds, untagged; `lameTag` keeps the first frame that declares the frame
// count (a stream capture has none).
std::string shortMp3(bool lameTag) {
  const fs::path wav = LargeFiles::in("mp3.wav");
  const fs::path mp3 = LargeFiles::in(lameTag ? "lame-tag.mp3" : "no-lame-tag.mp3");
  if (!fs::exists(wav)) noise(wav, 20);
  std::vector<std::string> argv = {"lame", "--quiet", "-V", "0"};
  if (!lameTag) argv.push_back("-t");
  argv.push_back(wav.string());
  argv.push_back(mp3.string());
  LargeFiles::tool(argv);
  return readFile(mp3);
}

// An ID3v2 tag, rendered by TagLib, with the text first and then a front cover of
// `coverSize` zeros.
std::string id3v2Tag(long long coverSize) {
  TagLib::ID3v2::Tag tag;
  tag.setArtist(TagLib::String("Ensemble Café", TagLib::String::UTF8));
  tag.setTitle(TagLib::String("Étude n° 11", TagLib::String::UTF8));
  tag.setAlbum("Large");
  tag.setTrack(3);
  tag.setYear(2024);
  tag.setGenre("Classical");
  if (coverSize > 0) {
    auto* cover = new TagLib::ID3v2::AttachedPictureFrame;
    cover->setMimeType("image/jpeg");
    cover->setType(TagLib::ID3v2::AttachedPictureFrame::FrontCover);
    cover->setPicture(TagLib::ByteVector(static_cast<unsigned int>(coverSize), '\0'));
    tag.addFrame(cover);
  }
  const TagLib::ByteVector rendered = tag.render();
  return std::string(rendered.data(), rendered.size());
}

// AAC 256k remuxed into fragments of 2 s until the file is over 70 MiB, as DASH and streaming
// recorders write it, tagged with a long comment. The comment's length is chosen so that a
// budget counted in whole cache blocks would run out inside a fragment.
void fragmentedM4a(const fs::path& out) {
  const fs::path part = LargeFiles::in("short.m4a");
  LargeFiles::tool({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                    "anoisesrc=c=pink:r=44100:a=0.3:seed=11:d=10", "-ac", "2", "-c:a", "aac",
                    "-b:a", "256k", part.string()});
  const long long loops = 70 * MiB / static_cast<long long>(fs::file_size(part)) + 1;
  const std::string notes = "Recorded live; notes on the movements follow. ";
  auto remux = [&](std::size_t commentLength) {
    std::string comment;
    while (comment.size() < commentLength) comment += notes;
    comment.resize(commentLength);
    std::vector<std::string> argv = fragmentingRemux(part.string(), loops);
    argv.insert(argv.end(), songTags.begin(), songTags.end());
    argv.insert(argv.end(), {"-metadata", "comment=" + comment, out.string()});
    LargeFiles::tool(argv);
  };
  constexpr std::size_t baseComment = 30000;
  remux(baseComment);
  if (::testing::Test::HasFatalFailure()) return;
  std::string bytes = readFile(out);
  std::vector<HeaderRead> reads;
  mp4Walk(bytes, 0, static_cast<long long>(bytes.size()), true, false, reads);
  long long moovEnd = 0;
  for (long long at = 0; at + 8 <= static_cast<long long>(bytes.size());) {
    const auto length = static_cast<long long>(bigEndian(bytes, at, 4));
    if (length < 8) break;
    at += length;
    if (bytes.compare(at - length + 4, 4, "moov") == 0) moovEnd = at;
  }
  ASSERT_GT(moovEnd, 0) << "ffmpeg wrote no moov";
  // A longer comment moves every fragment by as many bytes: each fragment in turn has its
  // header end on a block's edge, until the budget's does.
  long long shift = -1;
  for (const HeaderRead& r : reads) {
    if (r.insideFragment || r.offset < 60 * MiB || bytes.compare(r.offset + 4, 4, "moof") != 0)
      continue;
    const long long s = (65536 - (r.offset + 8) % 65536) % 65536;
    if (blockBudgetEndsInsideAFragment(reads, s, moovEnd)) {
      shift = s;
      break;
    }
  }
  ASSERT_GE(shift, 0) << "no comment length puts the end of the block budget in a fragment";
  remux(baseComment + static_cast<std::size_t>(shift));
  if (::testing::Test::HasFatalFailure()) return;
  bytes = readFile(out);
  reads.clear();
  mp4Walk(bytes, 0, static_cast<long long>(bytes.size()), true, false, reads);
  std::size_t fragments = 0;
  for (const HeaderRead& r : reads)
    if (!r.insideFragment && bytes.compare(r.offset + 4, 4, "moof") == 0) ++fragments;
  EXPECT_GT(fragments, 1000u);
  ASSERT_TRUE(blockBudgetEndsInsideAFragment(reads)) << "the comment did not move the fragments";
}

// STREAMINFO, then 70 MiB of PADDING (five blocks: a block holds at most 16 MiB), then the
// tags and the rest as flac wrote them, then its frames.
void flacPaddingFirst(const fs::path& out) {
  const fs::path encoded = LargeFiles::in("padding-source.flac");
  shortFlac(encoded);
  if (::testing::Test::HasFatalFailure()) return;
  const std::string bytes = readFile(encoded);
  const FlacLayout layout = flacLayout(bytes);
  ASSERT_GE(layout.blocks.size(), 2u);
  ASSERT_EQ(layout.blocks[0][0] & 0x7f, 0) << "flac wrote no STREAMINFO first";
  std::string file = "fLaC" + layout.blocks[0];
  constexpr long long padding = 14 * MiB;
  for (int i = 0; i < 5; ++i) {
    std::string block(4 + padding, '\0');
    block[0] = 1;  // PADDING, not the last block
    for (int b = 0; b < 3; ++b) block[1 + b] = static_cast<char>(padding >> (16 - 8 * b));
    file += block;
  }
  for (std::size_t i = 1; i < layout.blocks.size(); ++i) file += layout.blocks[i];
  file += bytes.substr(layout.audio);
  writeSparse(out, file);
}

// Pictures of zeros of the given sizes, of types 3 (front cover) on, imported by metaflac and
// then made holes.
void flacPictures(const fs::path& out, const std::vector<long long>& sizes) {
  shortFlac(out);
  if (::testing::Test::HasFatalFailure()) return;
  std::vector<std::string> argv = {"metaflac"};
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const fs::path image = LargeFiles::in("picture-" + std::to_string(sizes[i]) + ".jpg");
    touch(image);
    fs::resize_file(image, static_cast<std::uintmax_t>(sizes[i]));
    argv.push_back("--import-picture-from=" + std::to_string(3 + i) + "|image/jpeg||4000x5600x24|" +
                   image.string());
  }
  argv.push_back(out.string());
  LargeFiles::tool(argv);
  // Where the file system cannot make holes, the file takes its whole size on the disk.
  runTool({"fallocate", "--dig-holes", out.string()}, LargeFiles::in("tool.log"));
}

// A download cut short: the first part of a VBR MP3, then zeros to 107 MB, so TagLib scans
// the zeros backwards for the last frame where no first frame declares the length.
void cutDownload(const fs::path& out, bool lameTag) {
  const std::string audio = shortMp3(lameTag);
  if (::testing::Test::HasFatalFailure()) return;
  writeSparse(out, id3v2Tag(0) + audio);
  fs::resize_file(out, 107000000);
}

// A download that stopped: the first `arrived` bytes of a long CBR MP3 without a Xing/Info
// frame (lame -t: nothing declares its length), then zeros to `size`, as a client that
// allocates the whole file leaves it. TagLib finds the length by looking back through the
// zeros for the last frame. CBR frames follow on from each other, so 20 s encoded once and
// repeated make the long file.
void cutCbrDownload(const fs::path& out, int kbps, long long arrived, long long size) {
  const fs::path wav = LargeFiles::in("mp3.wav");
  const fs::path mp3 = LargeFiles::in("cbr-" + std::to_string(kbps) + ".mp3");
  if (!fs::exists(wav)) noise(wav, 20);
  if (::testing::Test::HasFatalFailure()) return;
  LargeFiles::tool(
      {"lame", "--quiet", "-t", "--cbr", "-b", std::to_string(kbps), wav.string(), mp3.string()});
  if (::testing::Test::HasFatalFailure()) return;
  const std::string once = readFile(mp3);
  std::string bytes = id3v2Tag(0);
  while (static_cast<long long>(bytes.size()) < arrived) bytes += once;
  bytes.resize(static_cast<std::size_t>(arrived));  // cut inside a frame, as a download stops
  writeSparse(out, bytes);
  fs::resize_file(out, static_cast<std::uintmax_t>(size));
}

// The same for Opus: 20 s encoded by opusenc at 256 kb/s, its packets repeated by ffmpeg
// into one long stream, the first `arrived` bytes of it, then zeros to `size`: TagLib looks
// back through them for the last Ogg page.
void cutOpusDownload(const fs::path& out, long long arrived, long long size) {
  const fs::path wav = LargeFiles::in("mp3.wav");
  if (!fs::exists(wav)) noise(wav, 20);
  if (::testing::Test::HasFatalFailure()) return;
  const fs::path part = LargeFiles::in("part.opus");
  opusSong(wav, part, "256");
  if (::testing::Test::HasFatalFailure()) return;
  const long long loops = arrived / static_cast<long long>(fs::file_size(part)) + 1;
  const fs::path whole = LargeFiles::in("whole.opus");
  LargeFiles::tool({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-stream_loop",
                    std::to_string(loops), "-i", part.string(), "-c", "copy", "-map_metadata", "0",
                    whole.string()});
  if (::testing::Test::HasFatalFailure()) return;
  std::string bytes = readFile(whole);
  fs::remove(whole);
  bytes.resize(static_cast<std::size_t>(arrived));
  writeSparse(out, bytes);
  fs::resize_file(out, static_cast<std::uintmax_t>(size));
}

// 208 MiB of padding after the tags, as metaflac adds it (a block at most 16 MiB, so 13 of
// them), its zeros then made holes.
void flacLongPadding(const fs::path& out) {
  shortFlac(out);
  if (::testing::Test::HasFatalFailure()) return;
  std::vector<std::string> argv = {"metaflac"};
  for (int i = 0; i < 13; ++i) argv.push_back("--add-padding=16777215");
  argv.push_back(out.string());
  LargeFiles::tool(argv);
  runTool({"fallocate", "--dig-holes", out.string()}, LargeFiles::in("tool.log"));
}

// A 100 MiB front cover in the ID3v2 tag, a real encode, and the same picture in an APEv2
// tag at the end, both rendered by TagLib.
void mp3TwoHugeTags(const fs::path& out) {
  const std::string audio = shortMp3(true);
  if (::testing::Test::HasFatalFailure()) return;
  TagLib::APE::Tag ape;
  ape.setArtist(TagLib::String("Ensemble Café", TagLib::String::UTF8));
  ape.setTitle(TagLib::String("Étude n° 11", TagLib::String::UTF8));
  const TagLib::ByteVector picture =
      TagLib::ByteVector("cover.jpg", 10) + TagLib::ByteVector(100 << 20, '\0');
  ape.setData("Cover Art (Front)", picture);
  const TagLib::ByteVector rendered = ape.render();
  writeSparse(out, id3v2Tag(100 * MiB) + audio + std::string(rendered.data(), rendered.size()));
}

// A 70 MiB front cover in the ID3v2 tag, before a real encode.
void mp3HugeCover(const fs::path& out) {
  const std::string audio = shortMp3(true);
  if (::testing::Test::HasFatalFailure()) return;
  writeSparse(out, id3v2Tag(70 * MiB) + audio);
}

// A download missing its first pieces, as torrent-style clients leave a file: a real song
// whose head is still a hole of `zeros` bytes, after the ID3v2 tag for an MP3 (whose first
// piece arrived). TagLib searches forwards through the zeros for the first frame or page.
void headlessDownload(const fs::path& out, const std::string& type, long long zeros) {
  std::string head;
  std::string song;
  if (type == "mp3") {
    head = id3v2Tag(0);
    song = shortMp3(true);
  } else if (type == "flac") {
    const fs::path flac = LargeFiles::in("headless-source.flac");
    if (!fs::exists(flac)) shortFlac(flac);
    if (::testing::Test::HasFatalFailure()) return;
    song = readFile(flac);
  } else {
    const fs::path wav = LargeFiles::in("mp3.wav");
    if (!fs::exists(wav)) noise(wav, 20);
    if (::testing::Test::HasFatalFailure()) return;
    const fs::path opus = LargeFiles::in("headless-source.opus");
    opusSong(wav, opus, "96");
    if (::testing::Test::HasFatalFailure()) return;
    song = readFile(opus);
  }
  if (::testing::Test::HasFatalFailure()) return;
  const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << out;
  const auto at = static_cast<off_t>(head.size() + static_cast<std::size_t>(zeros));
  const bool written =
      pwrite(fd, head.data(), head.size(), 0) == static_cast<ssize_t>(head.size()) &&
      pwrite(fd, song.data(), song.size(), at) == static_cast<ssize_t>(song.size());
  close(fd);
  ASSERT_TRUE(written) << out;
}

struct LargeCase {
  std::string name;  // the file's, with its type
  std::function<void(const fs::path&)> make;
  // Where FileStream would take long on the file itself: a smaller one that it reads to the
  // same record.
  std::function<void(const fs::path&)> reference = nullptr;
};

const std::vector<LargeCase>& largeCases() {
  static const std::vector<LargeCase> cases = {
      {"fragmented.m4a", fragmentedM4a},
      {"padding_before_tags.flac", flacPaddingFirst},
      // A front cover of 1 MiB and five booklet pages of 14 MiB.
      {"booklet_pictures.flac",
       [](const fs::path& p) {
         flacPictures(p, {1 * MiB, 14 * MiB, 14 * MiB, 14 * MiB, 14 * MiB, 14 * MiB});
       }},
      // Ten pictures as large as a block holds (16 MiB, less the picture's own header): the
      // most that the read budget is sized to let through.
      {"ten_largest_pictures.flac",
       [](const fs::path& p) { flacPictures(p, std::vector<long long>(10, 16 * MiB - 64)); }},
      {"cut_download.mp3", [](const fs::path& p) { cutDownload(p, false); }},
      {"cut_download_lame_tag.mp3", [](const fs::path& p) { cutDownload(p, true); }},
      {"cover_70mib.mp3", mp3HugeCover},
      {"covers_in_id3v2_and_ape_100mib.mp3", mp3TwoHugeTags},
      {"padding_208mib.flac", flacLongPadding},
      // 2 h at 320 kb/s of which 30 MB arrived, 258 MB of zeros after.
      {"cut_2h_320k.mp3", [](const fs::path& p) { cutCbrDownload(p, 320, 30000000, 288000000); }},
      // A 10 h audiobook at 128 kb/s cut at 10 %.
      {"cut_audiobook_10h.mp3",
       [](const fs::path& p) { cutCbrDownload(p, 128, 57600000, 576000000); }},
      // 3 h at 256 kb/s of which 40 MB arrived, 279 MB of zeros after.
      {"cut_3h_256k.opus", [](const fs::path& p) { cutOpusDownload(p, 40000000, 319000000); }},
      // The head still missing, past where the short reads' limit would have cut the search.
      {"headless_192mib.mp3", [](const fs::path& p) { headlessDownload(p, "mp3", 192 * MiB); }},
      {"headless_192mib.opus", [](const fs::path& p) { headlessDownload(p, "opus", 192 * MiB); }},
      {"headless_192mib.flac", [](const fs::path& p) { headlessDownload(p, "flac", 192 * MiB); }},
      // FileStream takes about 25 ns a byte of an MP3's zeros (half a minute here): the song
      // after a short hole is its reference, the length of the zeros being in none of the
      // values.
      {"headless_1gib.mp3", [](const fs::path& p) { headlessDownload(p, "mp3", 1024 * MiB); },
       [](const fs::path& p) { headlessDownload(p, "mp3", 1 * MiB); }},
      {"headless_1gib.opus", [](const fs::path& p) { headlessDownload(p, "opus", 1024 * MiB); }},
      {"headless_1gib.flac", [](const fs::path& p) { headlessDownload(p, "flac", 1024 * MiB); }},
  };
  return cases;
}

void PrintTo(const LargeCase& c, std::ostream* os) { *os << c.name; }

class LargeFile : public LargeFiles, public ::testing::WithParamInterface<LargeCase> {};

}  // namespace

TEST_P(LargeFile, GivesTheRecordFileStreamGives) {
  const fs::path path = file(GetParam().name, GetParam().make);
  if (HasFatalFailure()) return;  // it could not be made: the reason is above
  ASSERT_GT(fs::file_size(path), static_cast<std::uintmax_t>(64 * MiB));
  fs::path reference = path;
  if (GetParam().reference) {
    reference = LargeFiles::in("reference-" + GetParam().name);
    GetParam().reference(reference);
    if (HasFatalFailure()) return;
  }
  const Metadata expected = throughFileStream(reference.string());
  if (reference != path) fs::remove(reference);
  // The file is what it claims to be: TagLib reads it whole.
  ASSERT_EQ(expected.artist, TagLib::String("Ensemble Café", TagLib::String::UTF8));
  ASSERT_GT(expected.samplerate, 0u);

  Tag tag;
  tag.readTag(path.c_str());
  EXPECT_TRUE(sameRecord(tag.getMetadata(), expected));
}

INSTANTIATE_TEST_SUITE_P(, LargeFile, ::testing::ValuesIn(largeCases()),
                         [](const ::testing::TestParamInfo<LargeCase>& info) {
                           std::string name = info.param.name;
                           for (char& c : name)
                             if (c == '.') c = '_';
                           return name;
                         });
