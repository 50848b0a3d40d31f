#include "craft.h"

#include <taglib/taglib.h>

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace craft {

namespace {

std::string fixtureBytes(const std::string& name) {
  std::ifstream in(fixturePath(name), std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (bytes.str().empty()) std::abort();
  return bytes.str();
}

std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}
std::string le32(std::uint32_t v) {
  return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
          static_cast<char>(v >> 24)};
}
std::string synchsafe(std::uint32_t v) {
  return {static_cast<char>((v >> 21) & 0x7f), static_cast<char>((v >> 14) & 0x7f),
          static_cast<char>((v >> 7) & 0x7f), static_cast<char>(v & 0x7f)};
}

// ID3v2.4: one frame, and a tag around frames.
std::string id3Frame(const std::string& id, const std::string& body) {
  return id + synchsafe(static_cast<std::uint32_t>(body.size())) + std::string(2, '\0') + body;
}
std::string id3Text(const std::string& id, const std::string& utf8) {
  return id3Frame(id, "\x03" + utf8);
}
std::string id3Tag(const std::string& frames) {
  return std::string("ID3\x04\x00\x00", 6) + synchsafe(static_cast<std::uint32_t>(frames.size())) +
         frames;
}

// A chain of `depth` elements, each `header(size of its body)` then `fields` then the next,
// with `inner` innermost. Sizes are found from the inside out, then the bytes are written
// from the outside in, so a million levels cost one pass.
std::string nest(unsigned depth, const std::function<std::string(std::uint64_t)>& header,
                 const std::string& fields, const std::string& inner) {
  std::vector<std::uint64_t> bodies(depth);
  std::uint64_t total = inner.size();
  for (unsigned i = 0; i < depth; ++i) {
    bodies[i] = fields.size() + total;
    total = header(bodies[i]).size() + bodies[i];
  }
  std::string out;
  out.reserve(total);
  for (unsigned i = depth; i-- > 0;) out += header(bodies[i]) + fields;
  return out + inner;
}

std::string nestedFrames(const std::string& id, const std::string& fields, unsigned depth,
                         const std::string& inner) {
  return nest(
      depth,
      [&](std::uint64_t body) {
        return id + synchsafe(static_cast<std::uint32_t>(body)) + std::string(2, '\0');
      },
      fields, inner);
}

// EBML: an element's size in the shortest vint that holds it.
std::string ebmlSize(std::uint64_t size) {
  int length = 1;
  while (length < 8 && size >= (std::uint64_t{1} << (7 * length)) - 1) ++length;
  std::string out(length, '\0');
  for (int i = length - 1; i >= 0; --i, size >>= 8) out[i] = static_cast<char>(size & 0xff);
  out[0] = static_cast<char>(out[0] | (0x80 >> (length - 1)));
  return out;
}
std::function<std::string(std::uint64_t)> ebmlHeader(std::uint32_t id) {
  return [id](std::uint64_t size) {
    std::string idBytes;
    for (std::uint32_t v = id; v != 0; v >>= 8)
      idBytes.insert(idBytes.begin(), static_cast<char>(v));
    return idBytes + ebmlSize(size);
  };
}
std::string ebml(std::uint32_t id, const std::string& body) {
  return ebmlHeader(id)(body.size()) + body;
}
std::string ebmlUint(std::uint32_t id, std::uint32_t value) { return ebml(id, be32(value)); }
std::string ebmlFloat(std::uint32_t id, float value) {
  std::uint32_t bits;
  static_assert(sizeof bits == sizeof value);
  std::memcpy(&bits, &value, sizeof bits);
  return ebml(id, be32(bits));
}

std::string matroskaHead() {
  return ebml(0x1A45DFA3, ebml(0x4282, "matroska") + ebmlUint(0x4287, 4) + ebmlUint(0x4285, 2));
}
// Info (one second) and Tracks (one Vorbis track, 22050 Hz, stereo).
std::string matroskaInfoAndTracks() {
  const std::string info =
      ebml(0x1549A966, ebmlUint(0x2AD7B1, 1000000) + ebmlFloat(0x4489, 1000.0f));
  const std::string audio = ebml(0xE1, ebmlFloat(0xB5, 22050.0f) + ebmlUint(0x9F, 2));
  const std::string track = ebml(0xAE, ebmlUint(0xD7, 1) + ebmlUint(0x73C5, 1) + ebmlUint(0x83, 2) +
                                           ebml(0x86, "A_VORBIS") + audio);
  return info + ebml(0x1654AE6B, track);
}

std::string withinMatroskaSegment(const std::string& body) {
  return matroskaHead() + ebml(0x18538067, body);
}

// Ogg: pages of the comment packet are built with their checksums, as encoders write them.
std::uint32_t oggCrc(const std::string& page) {
  static const std::array<std::uint32_t, 256> table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t r = i << 24;
      for (int j = 0; j < 8; ++j) r = (r & 0x80000000u) ? (r << 1) ^ 0x04c11db7u : r << 1;
      t[i] = r;
    }
    return t;
  }();
  std::uint32_t crc = 0;
  for (unsigned char c : page) crc = (crc << 8) ^ table[((crc >> 24) ^ c) & 0xff];
  return crc;
}

struct OggPage {
  unsigned char type;
  std::uint64_t granule;
  std::uint32_t serial;
  std::string lacing;
  std::string body;
};

std::vector<OggPage> parseOgg(const std::string& bytes) {
  std::vector<OggPage> pages;
  for (std::size_t at = 0; at + 27 <= bytes.size();) {
    OggPage p;
    p.type = static_cast<unsigned char>(bytes[at + 5]);
    std::memcpy(&p.granule, bytes.data() + at + 6, 8);
    std::memcpy(&p.serial, bytes.data() + at + 14, 4);
    const unsigned segments = static_cast<unsigned char>(bytes[at + 26]);
    p.lacing = bytes.substr(at + 27, segments);
    std::size_t size = 0;
    for (unsigned char l : p.lacing) size += l;
    p.body = bytes.substr(at + 27 + segments, size);
    pages.push_back(p);
    at += 27 + segments + size;
  }
  return pages;
}

std::string renderOgg(const OggPage& p, std::uint32_t sequence) {
  std::string page = "OggS";
  page += '\0';
  page += static_cast<char>(p.type);
  page.append(reinterpret_cast<const char*>(&p.granule), 8);
  page.append(reinterpret_cast<const char*>(&p.serial), 4);
  page += std::string(reinterpret_cast<const char*>(&sequence), 4);
  page += std::string(4, '\0');
  page += static_cast<char>(p.lacing.size());
  page += p.lacing + p.body;
  const std::uint32_t crc = oggCrc(page);
  page.replace(22, 4, reinterpret_cast<const char*>(&crc), 4);
  return page;
}

// Splits the packets of a page run into lacing values and bodies.
std::vector<std::string> oggPackets(const std::vector<OggPage>& pages) {
  std::vector<std::string> packets(1);
  for (const OggPage& p : pages) {
    std::size_t at = 0;
    for (unsigned char l : p.lacing) {
      packets.back() += p.body.substr(at, l);
      at += l;
      if (l < 255) packets.emplace_back();
    }
  }
  packets.pop_back();
  return packets;
}

// Pages for one packet: each page one lacing value of 255 until the last, so a long packet
// spans as many pages as it can.
void paginate(const std::string& packet, std::uint32_t serial, std::vector<OggPage>& out) {
  std::size_t at = 0;
  bool continued = false;
  while (true) {
    const std::size_t left = packet.size() - at;
    OggPage p{static_cast<unsigned char>(continued ? 1 : 0), ~std::uint64_t{0}, serial, "", ""};
    if (left >= 255) {
      p.lacing = std::string(1, '\xff');
      p.body = packet.substr(at, 255);
      at += 255;
      if (at == packet.size()) {  // a packet of a multiple of 255 ends with a zero lace
        p.lacing += '\0';
        p.granule = 0;
        out.push_back(p);
        return;
      }
      out.push_back(p);
    } else {
      p.lacing = std::string(1, static_cast<char>(left));
      p.body = packet.substr(at);
      p.granule = 0;
      out.push_back(p);
      return;
    }
    continued = true;
  }
}

Expected like(const std::string& fixtureName, const std::string& name) {
  Expected e = fixture(fixtureName);
  e.name = name;
  return e;
}

// aac.m4a's values; TagLib 2.3 rounds an MP4 bit rate once where 2.0 rounded it twice.
Expected aacLike(const std::string& name) {
  Expected e = like("aac.m4a", name);
  if (TAGLIB_MAJOR_VERSION > 2 || TAGLIB_MINOR_VERSION >= 3) e.bitrate = 25;
  return e;
}

// A tracker module: a title, and no audio properties the report prints.
Expected tracker(const std::string& name, const std::string& title) {
  return {name, "", title, "", 0, 0, "", 0, 0, name.substr(name.rfind('.') + 1), "0"};
}

// vorbis.ogg's values, but the bit rate TagLib works out from a stream of 28 MB.
Expected manyPagesExpected() {
  Expected e = like("vorbis.ogg", "many-pages.ogg");
  e.bitrate = 22412;
  return e;
}

Expected tagged(const std::string& fixtureName, const std::string& name, const std::string& artist,
                const std::string& title) {
  Expected e = like(fixtureName, name);
  e.artist = artist;
  e.title = title;
  e.album = "";
  e.track = 0;
  e.year = 0;
  e.genre = "";
  return e;
}

}  // namespace

std::string nestedAtoms(unsigned depth) {
  const auto header = [](std::uint64_t body) {
    return be32(static_cast<std::uint32_t>(body + 8)) + "udta";
  };
  return fixtureBytes("aac.m4a") + nest(depth, header, "", be32(8) + "free");
}

std::string nestedSimpleTags(unsigned depth) {
  const std::string simple =
      nest(depth, ebmlHeader(0x67C8), ebml(0x45A3, "COMMENT") + ebml(0x4487, "level"),
           ebml(0x67C8, ebml(0x45A3, "TITLE") + ebml(0x4487, "Deepest")));
  const std::string title = ebml(0x67C8, ebml(0x45A3, "TITLE") + ebml(0x4487, "Nested tags"));
  const std::string tags = ebml(0x1254C367, ebml(0x7373, ebml(0x63C0, "") + title + simple));
  return withinMatroskaSegment(matroskaInfoAndTracks() + tags);
}

std::string nestedMasters(unsigned depth) {
  return matroskaHead() + nest(depth, ebmlHeader(0x18538067), "", matroskaInfoAndTracks());
}

std::string nestedChapters(unsigned depth) {
  const std::string fields = std::string("c\0", 2) + std::string(16, '\0');
  const std::string frames = id3Text("TPE1", "Crafted") + id3Text("TIT2", "Nested chapters") +
                             nestedFrames("CHAP", fields, depth, id3Text("TIT2", "innermost"));
  return id3Tag(frames) + fixtureBytes("untagged.mp3");
}

std::string nestedTablesOfContents(unsigned depth) {
  const std::string fields = std::string("t\0\x03\x00", 4);  // top level, ordered, no entries
  const std::string frames = id3Text("TPE1", "Crafted") + id3Text("TIT2", "Nested contents") +
                             nestedFrames("CTOC", fields, depth, id3Text("TIT2", "innermost"));
  return id3Tag(frames) + fixtureBytes("untagged.mp3");
}

std::string manyId3Frames(unsigned count) {
  std::string frames = id3Text("TPE1", "Crafted") + id3Text("TIT2", "Many frames");
  const std::string priv = id3Frame("PRIV", std::string("o\0", 2));
  frames.reserve(frames.size() + priv.size() * count);
  for (unsigned i = 0; i < count; ++i) frames += priv;
  return id3Tag(frames) + fixtureBytes("untagged.mp3");
}

std::string manyRiffChunks(unsigned count) {
  const std::string wav = fixtureBytes("riff.wav");
  std::string out = wav.substr(0, 12);
  const std::string empty = "junk" + le32(0);
  out.reserve(wav.size() + empty.size() * count);
  for (unsigned i = 0; i < count; ++i) out += empty;
  out += wav.substr(12);
  out.replace(4, 4, le32(static_cast<std::uint32_t>(out.size() - 8)));
  return out;
}

std::string manyFlacBlocks(unsigned count) {
  const std::string flac = fixtureBytes("cjk.flac");
  // "fLaC", then STREAMINFO (34 bytes), which is never the last block in our fixtures.
  std::string out = flac.substr(0, 4 + 4 + 34);
  const std::string padding = std::string("\x01\x00\x00\x00", 4);
  const std::string application = std::string("\x02\x00\x00\x04", 4) + "tgrp";
  out.reserve(flac.size() + count * 8);
  for (unsigned i = 0; i < count; ++i) out += i % 2 ? application : padding;
  out += flac.substr(4 + 4 + 34);
  return out;
}

std::string manyOggPages(unsigned count) {
  const std::vector<OggPage> pages = parseOgg(fixtureBytes("vorbis.ogg"));
  // The identification packet's page, then the comment and setup packets, then audio.
  std::size_t headerPages = 1;
  while (headerPages < pages.size() && pages[headerPages].granule == 0) ++headerPages;
  const std::vector<OggPage> headers(pages.begin() + 1, pages.begin() + headerPages);
  const std::vector<std::string> packets = oggPackets(headers);
  if (packets.size() != 2) std::abort();

  // One more comment, long enough to fill `count` pages, before the framing bit.
  std::string comment = packets[0];
  const std::size_t vendor =
      7 + 4 +
      (static_cast<unsigned char>(comment[7]) | static_cast<unsigned char>(comment[8]) << 8);
  std::uint32_t fields;
  std::memcpy(&fields, comment.data() + vendor, 4);
  comment.replace(vendor, 4, le32(fields + 1));
  const std::size_t extra = std::size_t{count} * 255 - comment.size() - 4;
  comment.insert(comment.size() - 1, le32(static_cast<std::uint32_t>(extra)) +
                                         "PADDING=" + std::string(extra - 8, 'p'));

  std::vector<OggPage> out = {pages[0]};
  paginate(comment, pages[0].serial, out);
  paginate(packets[1], pages[0].serial, out);
  out.insert(out.end(), pages.begin() + headerPages, pages.end());
  std::string bytes;
  for (std::size_t i = 0; i < out.size(); ++i)
    bytes += renderOgg(out[i], static_cast<std::uint32_t>(i));
  return bytes;
}

namespace {

std::string le16(std::uint16_t v) { return {static_cast<char>(v), static_cast<char>(v >> 8)}; }

// `bytes` with `field` written at `at`.
void put(std::string& bytes, std::size_t at, const std::string& field) {
  bytes.replace(at, field.size(), field);
}

// An IT header with no orders, instruments, samples or patterns; the channels' pannings
// (64-127) and volumes (128-191) zeros.
std::string itHeader(bool message) {
  std::string it(192, '\0');
  put(it, 0, "IMPM");
  put(it, 4, "IT Title");
  put(it, 40, le16(0x0214));  // made by, and compatible with, Impulse Tracker 2.14
  put(it, 42, le16(0x0200));
  put(it, 46, le16(message ? 1 : 0));   // a song message is attached
  put(it, 48, "\x80\x30\x06\x7d\x80");  // volumes, speed, tempo, separation
  if (message) {
    put(it, 54, le16(2));    // its length
    put(it, 56, le32(128));  // and where it lies: on the channels' volumes
  }
  return it;
}

}  // namespace

std::string itZeroMessage() { return itHeader(true); }

std::string itZeroChannels() { return itHeader(false); }

std::string s3mZeroName() {
  std::string s3m(192, '\0');
  put(s3m, 0, "S3M Title");
  put(s3m, 28, "\x1a\x10");
  put(s3m, 32, le16(12));      // orders, at 96-107
  put(s3m, 34, le16(2));       // samples: their pointers at 108 and 110
  put(s3m, 40, le16(0x1320));  // made by Scream Tracker 3.20
  put(s3m, 42, le16(2));
  put(s3m, 44, "SCRM");
  put(s3m, 48, "\x40\x06\x7d\xb0");  // volumes, speed, tempo
  // The first sample's header is at 64 (pointer 4, in 16-byte units): its name, 48 bytes in,
  // at 112-139. The second's pointer stays zero: its header is the file's own head.
  put(s3m, 108, le16(4));
  return s3m;
}

std::string oggFlacZeroBlocks(unsigned count) {
  auto be = [](std::uint64_t v, int n) {
    std::string out;
    for (int i = n; i-- > 0;) out += static_cast<char>(v >> (8 * i));
    return out;
  };
  // 44.1 kHz, 2 channels, 16 bits, 441,000 samples; no MD5.
  const std::uint64_t format =
      (std::uint64_t{44100} << 44) | (std::uint64_t{1} << 41) | (std::uint64_t{15} << 36) | 441000;
  const std::string streamInfo =
      be(4096, 2) + be(4096, 2) + be(0, 3) + be(0, 3) + be(format, 8) + std::string(16, '\0');
  const std::string mapping = std::string(
                                  "\x7f"
                                  "FLAC\x01\x00",
                                  7) +
                              be(count + 1, 2) + "fLaC" + "\x00" + be(34, 3) + streamInfo;
  const std::string vendor = "crafted";
  const std::string title = "TITLE=Ogg FLAC Title";
  const std::string comment = le32(static_cast<std::uint32_t>(vendor.size())) + vendor + le32(1) +
                              le32(static_cast<std::uint32_t>(title.size())) + title;
  const std::string commentBlock = "\x84" + be(comment.size(), 3) + comment;
  OggPage page{2, 0, 0x5eed, "", ""};
  page.lacing += static_cast<char>(mapping.size());
  page.body += mapping;
  for (unsigned i = 0; i < count; ++i) {  // a block of type 0 and length 0, then zeros
    page.lacing += std::string("\xff\xff\xff\xff\x04", 5);
    page.body += std::string(1024, '\0');
  }
  page.lacing += static_cast<char>(commentBlock.size());
  page.body += commentBlock;
  OggPage end{4, 441000, 0x5eed, std::string(1, '\0'), ""};  // the stream's last page
  return renderOgg(page, 0) + renderOgg(end, 1);
}

std::string manyApeItems(unsigned count) {
  auto item = [](const std::string& key, const std::string& value) {
    return le32(static_cast<std::uint32_t>(value.size())) + le32(0) + key + '\0' + value;
  };
  std::string items = item("Artist", "Crafted") + item("Title", "Many items");
  char key[16];
  for (unsigned i = 0; i < count; ++i) {
    std::snprintf(key, sizeof key, "K%07u", i);
    items += item(key, "v");
  }
  const std::uint32_t size = static_cast<std::uint32_t>(items.size() + 32);
  auto frame = [&](std::uint32_t flags) {
    return "APETAGEX" + le32(2000) + le32(size) + le32(count + 2) + le32(flags) +
           std::string(8, '\0');
  };
  return fixtureBytes("untagged.mp3") + frame(0xA0000000u) + items + frame(0x80000000u);
}

void writeSparse(const std::string& path, const std::string& head, unsigned long long size) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || write(fd, head.data(), head.size()) != static_cast<ssize_t>(head.size()) ||
      ftruncate(fd, static_cast<off_t>(size)) != 0 || close(fd) != 0)
    std::abort();
}

namespace {

std::function<void(const std::string&)> bytes(std::function<std::string()> make) {
  return [make](const std::string& path) {
    const std::string content = make();
    std::ofstream out(path, std::ios::binary);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out.flush()) std::abort();
  };
}

std::function<void(const std::string&)> sparse(std::function<std::string()> head,
                                               unsigned long long size = 5ull << 30) {
  return [head, size](const std::string& path) { writeSparse(path, head(), size); };
}

// A file of `size` bytes holding `pieces` (offset, bytes) and holes between them.
void writePieces(const std::string& path,
                 const std::vector<std::pair<unsigned long long, std::string>>& pieces,
                 unsigned long long size) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) std::abort();
  for (const auto& [at, bytes] : pieces)
    if (pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at)) !=
        static_cast<ssize_t>(bytes.size()))
      std::abort();
  if (close(fd) != 0) std::abort();
}

// untagged.mp3, then a hole, then at the end of 5 GiB the footer of an APEv2 tag that claims
// nearly 4 GiB: TagLib asks for the whole tag in one read.
void hugeApeTag(const std::string& path) {
  constexpr unsigned long long size = 5ull << 30;
  const std::string footer = "APETAGEX" + le32(2000) + le32(0xffffff00u) + le32(1) +
                             le32(0x80000000u) + std::string(8, '\0');
  writePieces(path, {{0, fixtureBytes("untagged.mp3")}, {size - 32, footer}}, size);
}

// aac.m4a with a cover atom that claims nearly 4 GiB at the end of its item list; moov, udta,
// meta and ilst, which end where the file does, say so by a size of 0.
void hugeCoverAtom(const std::string& path) {
  std::string m4a = fixtureBytes("aac.m4a");
  for (const char* name : {"moov", "udta", "meta", "ilst"}) {
    const std::size_t at = m4a.find(name);
    if (at == std::string::npos || at < 4) std::abort();
    m4a.replace(at - 4, 4, be32(0));
  }
  const std::uint32_t claimed = 0xfffffff0u;
  const std::string covr = be32(claimed) + "covr" + be32(claimed - 8) + "data" + be32(13) + be32(0);
  writePieces(path, {{0, m4a + covr}}, m4a.size() + claimed);
}

}  // namespace

void writeFlacPictures(const std::string& path, unsigned count) {
  const std::string flac = fixtureBytes("cjk.flac");
  constexpr std::uint32_t block = (16u << 20) - 1;  // the largest a block's size can say
  const std::string mime = "image/jpeg";
  std::string fields = be32(3) + be32(static_cast<std::uint32_t>(mime.size())) + mime + be32(0) +
                       be32(4000) + be32(5600) + be32(24) + be32(0);
  fields += be32(block - static_cast<std::uint32_t>(fields.size()) - 4);
  const std::size_t head = 4 + 4 + 34;  // "fLaC" and STREAMINFO, not the last block
  unsigned long long at = head;
  std::vector<std::pair<unsigned long long, std::string>> pieces = {{0, flac.substr(0, head)}};
  for (unsigned i = 0; i < count; ++i) {
    pieces.push_back({at, std::string(1, '\x06') + be32(block).substr(1) + fields});
    at += 4 + block;  // the picture's bytes: a hole
  }
  pieces.push_back({at, flac.substr(head)});
  writePieces(path, pieces, at + flac.size() - head);
}

namespace {

// A WAV as a streaming recorder leaves it: RIFF and data sizes unknown (all ones).
std::string streamingWavHead() {
  const std::string wav = fixtureBytes("riff.wav");
  return "RIFF" + le32(0xffffffffu) + "WAVE" + wav.substr(12, 8 + 16) + "data" + le32(0xffffffffu);
}

}  // namespace

const std::vector<Crafted>& entries() {
  static const std::vector<Crafted> all = {
      // Deep nesting: each level one parser call inside the last.
      {"nested-atoms.m4a", "aac.m4a, then 1,000,000 udta atoms one inside the next",
       bytes([] { return nestedAtoms(1000000); }), std::nullopt},
      {"nested-atoms-500.m4a", "aac.m4a, then 500 nested udta atoms",
       bytes([] { return nestedAtoms(500); }), aacLike("nested-atoms-500.m4a")},
      {"nested-simpletags.mka", "Matroska: 200,000 SimpleTag elements one inside the next",
       bytes([] { return nestedSimpleTags(200000); }), std::nullopt},
      {"nested-segments.mka", "Matroska: 200,000 Segment elements one inside the next",
       bytes([] { return nestedMasters(200000); }), std::nullopt},
      {"nested-chapters.mp3", "ID3v2.4: 200,000 CHAP frames one inside the next",
       bytes([] { return nestedChapters(200000); }), std::nullopt},
      {"nested-chapters-200.mp3", "ID3v2.4: 200 nested CHAP frames",
       bytes([] { return nestedChapters(200); }),
       tagged("untagged.mp3", "nested-chapters-200.mp3", "Crafted", "Nested chapters")},
      {"nested-contents.mp3", "ID3v2.4: 200,000 CTOC frames one inside the next",
       bytes([] { return nestedTablesOfContents(200000); }), std::nullopt},
      {"nested-contents-200.mp3", "ID3v2.4: 200 nested CTOC frames",
       bytes([] { return nestedTablesOfContents(200); }),
       tagged("untagged.mp3", "nested-contents-200.mp3", "Crafted", "Nested contents")},
      // Huge counts of small things, each list the parser keeps or walks.
      {"many-frames.mp3", "ID3v2.4: a title, then 1,000,000 PRIV frames",
       bytes([] { return manyId3Frames(1000000); }),
       tagged("untagged.mp3", "many-frames.mp3", "Crafted", "Many frames")},
      {"million-chunks.wav", "riff.wav with 1,000,000 empty chunks before its own (8 MB)",
       bytes([] { return manyRiffChunks(1000000); }), std::nullopt},
      {"many-blocks.flac", "cjk.flac with 1,000,000 padding and application blocks",
       bytes([] { return manyFlacBlocks(1000000); }), std::nullopt},
      {"many-pages.ogg", "vorbis.ogg with its comment packet over 100,000 pages",
       bytes([] { return manyOggPages(100000); }), manyPagesExpected()},
      {"many-items.mp3", "untagged.mp3 with an APEv2 tag of 500,000 items",
       bytes([] { return manyApeItems(500000); }),
       tagged("untagged.mp3", "many-items.mp3", "Crafted", "Many items")},
      // Fields of zeros read one after another, where the step over zeros must not be taken.
      {"zero-message.it", "IT: a zero song message where the zero channel pannings end",
       bytes(itZeroMessage), tracker("zero-message.it", "IT Title")},
      {"zero-channels.it", "IT: zero channel pannings, then zero volumes", bytes(itZeroChannels),
       tracker("zero-channels.it", "IT Title")},
      {"zero-name.s3m", "S3M: a zero sample pointer that ends where a zero name began",
       bytes(s3mZeroName), tracker("zero-name.s3m", "S3M Title")},
      // Sparse files over 4 GiB: a real song, then a hole.
      {"sparse-5g.mp3", "untagged.mp3, then zeros up to 5 GiB (sparse)",
       sparse([] { return fixtureBytes("untagged.mp3"); }), std::nullopt},
      {"sparse-5g.wav", "riff.wav, then zeros up to 5 GiB (sparse)",
       sparse([] { return fixtureBytes("riff.wav"); }), std::nullopt},
      {"streaming-5g.wav", "WAV head with unknown sizes, then zeros up to 5 GiB (sparse)",
       sparse(streamingWavHead), std::nullopt},
      {"sparse-5g.flac", "cjk.flac, then zeros up to 5 GiB (sparse)",
       sparse([] { return fixtureBytes("cjk.flac"); }), std::nullopt},
      {"sparse-5g.ogg", "vorbis.ogg, then zeros up to 5 GiB (sparse)",
       sparse([] { return fixtureBytes("vorbis.ogg"); }), std::nullopt},
      {"sparse-5g.m4a", "aac.m4a, then zeros up to 5 GiB (sparse)",
       sparse([] { return fixtureBytes("aac.m4a"); }), std::nullopt},
      {"sparse-100g.mp3", "untagged.mp3, then zeros up to 100 GiB (sparse)",
       sparse([] { return fixtureBytes("untagged.mp3"); }, 100ull << 30), std::nullopt},
      // Sizes that claim far more than any file holds, over holes.
      {"ape-4g.mp3", "untagged.mp3, a hole, and an APEv2 tag that claims 4 GiB (5 GiB, sparse)",
       hugeApeTag, std::nullopt},
      {"covr-4g.m4a", "aac.m4a with a covr atom that claims 4 GiB (sparse)", hugeCoverAtom,
       std::nullopt},
      {"sixty-pictures.flac", "cjk.flac with 60 pictures of 16 MiB (sparse)",
       [](const std::string& path) { writeFlacPictures(path, 60); }, std::nullopt},
  };
  return all;
}

const Crafted& entry(const std::string& name) {
  for (const Crafted& c : entries())
    if (c.name == name) return c;
  std::abort();
}

}  // namespace craft
