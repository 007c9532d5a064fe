/*
 * Tests the CRC and the backup check against backups built in memory. Helpers write tar members
 * and a manifest that agree with each other; the tests then break one thing at a time and look for
 * the matching words in the refusal. The manifests are filled with the same crc32c that is under
 * test, so its correctness rests on the fixed values of the first test. The last test goes through
 * real files, to cover LZ4 streaming and the refusal of symbolic links.
 */
#include "sandbox/engine/local/backup_verify.h"

#include <gtest/gtest.h>
#include <lz4frame.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace vexa::sandbox {
namespace {

TEST(Crc32cTest, MatchesTheCastagnoliCheckValueWholeOrInPieces) {
  const std::string check = "123456789";
  EXPECT_EQ(crc32c(0, check.data(), check.size()), 0xE3069283u);
  // PostgreSQL's manifest of a data directory says "8a744722" for PG_VERSION ("15\n"): bytes in memory order.
  EXPECT_EQ(crc32c(0, "15\n", 3), 0x2247748Au);
  // Long enough for the eight-byte steps, split at odd places: the pieces continue one CRC.
  std::string long_(100003, '\0');
  // 31 is odd, so the low byte of i * 31 + 7 runs through all 256 values before it repeats.
  for (std::size_t i = 0; i < long_.size(); ++i) long_[i] = static_cast<char>(i * 31 + 7);
  const std::uint32_t whole = crc32c(0, long_.data(), long_.size());
  std::uint32_t pieces = 0;
  // The steps run 1, 4, 13, 40, 121 and so on, kept below 4100 by the modulo, so the pieces start
  // at changing alignments and are rarely a multiple of eight long. min cuts the last one at the
  // end of the data.
  for (std::size_t at = 0, step = 1; at < long_.size(); at += step, step = step * 3 % 4099 + 1) {
    pieces = crc32c(pieces, long_.data() + at, std::min(step, long_.size() - at));
  }
  EXPECT_EQ(pieces, whole);
}

std::string hex(const unsigned char* bytes, std::size_t size) {
  std::string out;
  // Room for two digits and the terminating zero that snprintf adds.
  char two[3];
  for (std::size_t i = 0; i < size; ++i) {
    std::snprintf(two, sizeof two, "%02x", bytes[i]);
    out += two;
  }
  return out;
}

// A ustar member as pg_basebackup writes one: a header, the data, padding to 512 bytes.
std::string member(const std::string& name, const std::string& data, char type = '0') {
  std::string header(512, '\0');
  name.copy(header.data(), 99);
  std::snprintf(header.data() + 100, 8, "%07o", 0600);
  std::snprintf(header.data() + 108, 8, "%07o", 0);
  std::snprintf(header.data() + 116, 8, "%07o", 0);
  // Eleven octal digits and a zero byte fill the field: 8192 is written as 00000020000.
  std::snprintf(header.data() + 124, 12, "%011llo", static_cast<unsigned long long>(data.size()));
  std::snprintf(header.data() + 136, 12, "%011o", 0);
  header[156] = type;
  // The literal is in two parts because "\0" followed directly by "00" would be read as the single
  // escape \000.
  std::memcpy(header.data() + 257,
              "ustar\0"
              "00",
              8);
  // The checksum field counts as spaces while the sum is taken, as readHeader does it. The result
  // then overwrites seven of them: six digits and a zero byte, with one space left, which
  // tarNumber accepts.
  std::memset(header.data() + 148, ' ', 8);
  unsigned sum = 0;
  for (char c : header) sum += static_cast<unsigned char>(c);
  std::snprintf(header.data() + 148, 8, "%06o", sum);
  std::string padded = data;
  // Rounds up to whole blocks: 3 bytes become 512, 8192 stay as they are, and empty data gets no
  // block.
  padded.resize((data.size() + 511) / 512 * 512, '\0');
  return header + padded;
}

// Two zero blocks of 512 bytes, the number that TarChecker needs to see the end.
const std::string kEnd(1024, '\0');

// A manifest of the files with their CRCs, the WAL range, and the manifest's own SHA-256.
std::string manifestOf(const std::vector<std::pair<std::string, std::string>>& files) {
  std::string text = "{ \"PostgreSQL-Backup-Manifest-Version\": 1,\n\"Files\": [\n";
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::uint32_t crc = crc32c(0, files[i].second.data(), files[i].second.size());
    text += "{ \"Path\": \"" + files[i].first + "\", \"Size\": " + std::to_string(files[i].second.size()) +
            ", \"Last-Modified\": \"2026-12-17 18:42:34 GMT\", \"Checksum-Algorithm\": \"CRC32C\", "
            "\"Checksum\": \"" +
            hex(reinterpret_cast<const unsigned char*>(&crc), 4) + "\" }" +
            (i + 1 < files.size() ? "," : "") + "\n";
  }
  // The text must end in a newline here: the checksum's key has to start a line, and the digest
  // covers all that stands before it.
  text +=
      "],\n\"WAL-Ranges\": [\n{ \"Timeline\": 1, \"Start-LSN\": \"0/2000028\", \"End-LSN\": \"0/2000100\" "
      "}\n],\n";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr);
  return text + "\"Manifest-Checksum\": \"" + hex(digest, size) + "\"}\n";
}

const std::string kPage = [] {
  std::string page(8192, '\0');
  // 512 is not a multiple of 251, so neighbouring tar blocks differ and a lost or swapped block
  // would change the CRC.
  for (std::size_t i = 0; i < page.size(); ++i) page[i] = static_cast<char>(i % 251);
  return page;
}();

// Must stay below kPage, since constants of one source file are initialized in order. The empty
// tablespace_map covers a file without data blocks.
const std::vector<std::pair<std::string, std::string>> kFiles = {
    {"PG_VERSION", "15\n"}, {"global/1262", kPage}, {"tablespace_map", ""}};

// The tar of kFiles as pg_basebackup makes it: directories, and pg_wal, which the manifest leaves out.
std::string goodTar() {
  return member("PG_VERSION", "15\n") + member("global/", "", '5') + member("global/1262", kPage) +
         member("tablespace_map", "") + member("pg_wal/", "", '5') +
         member("pg_wal/archive_status/", "", '5') + kEnd;
}

TEST(VerifyBaseTarTest, FindsEveryFaultOfTheTarOrTheManifest) {
  TarVerification found;
  // No value means no reason to refuse, so false is success here.
  ASSERT_FALSE(verifyBaseTarBytes(goodTar(), manifestOf(kFiles), found));
  ASSERT_EQ(found.walRanges.size(), 1u);
  EXPECT_EQ(found.walRanges[0].timeline, 1u);
  EXPECT_EQ(found.walRanges[0].startLsn, "0/2000028");
  EXPECT_EQ(found.walRanges[0].endLsn, "0/2000100");
  // The sizes of PG_VERSION and global/1262; headers, padding and directories add nothing.
  EXPECT_EQ(found.unpackedBytes, 3 + 8192);

  std::string flipped = goodTar();
  // Blocks 0 and 1 hold PG_VERSION, block 2 the directory and block 3 this file's header, so its
  // data begins at block 4. The size is unchanged, which leaves the fault to the CRC.
  flipped[512 * 4 + 4000] ^= 0x01;  // inside global/1262's data
  std::string badHeader = goodTar();
  badHeader[0] = 'Q';  // the name no longer sums to the header's checksum
  std::string editedManifest = manifestOf(kFiles);
  // Nine characters replace nine, and the manifest's own checksum is left as it was, so it no
  // longer fits the text.
  editedManifest.replace(editedManifest.find("\"Size\": 3"), 9, "\"Size\": 4");
  const std::string full = goodTar();
  struct Case {
    const char* name;
    std::string tar;
    std::string manifest;
    std::string says;
  };
  // What manifestOf returns has a valid checksum of its own, so those cases get as far as the tar.
  // The last two break the manifest itself and are refused before the tar is looked at.
  const std::vector<Case> cases = {
      {"a flipped byte", flipped, manifestOf(kFiles), "file global/1262 has checksum "},
      {"another size", goodTar(),
       manifestOf({{"PG_VERSION", "15\n"}, {"global/1262", kPage + "x"}, {"tablespace_map", ""}}),
       "file global/1262 has 8192 bytes where the manifest says 8193"},
      {"a file missing", goodTar(), manifestOf({kFiles[0], kFiles[1], kFiles[2], {"global/2", "x"}}),
       "file global/2 is in the manifest but not in the backup"},
      {"a file not listed", goodTar(), manifestOf({kFiles[0], kFiles[1]}),
       "file tablespace_map is in the backup but not in the manifest"},
      {"a file twice", member("PG_VERSION", "15\n") + goodTar(), manifestOf(kFiles), "PG_VERSION twice"},
      {"truncated in a file", full.substr(0, 512 * 3 + 100), manifestOf(kFiles), "truncated"},
      {"no end blocks", full.substr(0, full.size() - 1024), manifestOf(kFiles), "truncated"},
      {"a damaged header", badHeader, manifestOf(kFiles), "damaged header"},
      {"a symbolic link", member("pg_tblspc/16384", "", '2') + goodTar(), manifestOf(kFiles),
       "the tar holds pg_tblspc/16384 of type '2'"},
      {"an edited manifest", goodTar(), editedManifest, "checksum does not match its contents"},
      {"a manifest without its checksum", goodTar(),
       editedManifest.substr(0, editedManifest.find("\"Manifest-Checksum\"")) + "}", "has no checksum"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TarVerification ignored;
    const std::optional<std::string> refused = verifyBaseTarBytes(c.tar, c.manifest, ignored);
    ASSERT_TRUE(refused);
    EXPECT_NE(refused->find(c.says), std::string::npos) << *refused;
  }
}

std::string lz4Frame(const std::string& data) {
  // The bound is the worst case for this size; the string is cut to the real length after
  // compression.
  std::string out(LZ4F_compressFrameBound(data.size(), nullptr), '\0');
  const std::size_t size = LZ4F_compressFrame(out.data(), out.size(), data.data(), data.size(), nullptr);
  EXPECT_FALSE(LZ4F_isError(size));
  out.resize(size);
  return out;
}

// The files on disk: an LZ4 tar streams through; a cut frame and a link on the way are refused.
TEST(VerifyBaseTarTest, ReadsLz4FilesWithoutFollowingLinks) {
  std::string pattern = "/tmp/vexa-verify-XXXXXX";
  // mkdtemp replaces the X characters in place, so it needs a writable buffer.
  const std::string root = ::mkdtemp(pattern.data());
  auto write = [&](const std::string& name, const std::string& data) {
    std::ofstream(root + "/" + name, std::ios::binary) << data;
  };
  // Many pages, so that the frame spans several reads and blocks.
  std::vector<std::pair<std::string, std::string>> files = kFiles;
  std::string tar =
      member("PG_VERSION", "15\n") + member("global/1262", kPage) + member("tablespace_map", "");
  // 300 members of 16896 bytes with their headers make about 5 MB, more than the 4 MB output
  // buffer of streamFile, so the unpacked tar reaches the checker in several pieces.
  for (int i = 0; i < 300; ++i) {
    const std::string name = "base/1/" + std::to_string(16384 + i);
    std::string data = kPage + kPage;
    // A changed byte at another offset in each file gives it contents of its own, so data taken
    // from the wrong member would show.
    data[static_cast<std::size_t>(i)] = 'v';
    files.emplace_back(name, data);
    tar += member(name, data);
  }
  tar += kEnd;
  const std::string frame = lz4Frame(tar);
  write("backup_manifest", manifestOf(files));
  write("base.tar.lz4", frame);
  write("cut.tar.lz4", frame.substr(0, frame.size() - 100));
  write("base.tar", tar);
  // The link points at its own directory, so the path through it names the good backup and only
  // the link can be the reason for a refusal.
  std::filesystem::create_directory_symlink(root, root + "/link");

  TarVerification found;
  EXPECT_FALSE(verifyBaseTar(root + "/base.tar.lz4", root + "/backup_manifest", found));
  EXPECT_EQ(found.unpackedBytes, 3 + 8192 + 300 * 16384);
  EXPECT_FALSE(verifyBaseTar(root + "/base.tar", root + "/backup_manifest", found));
  const std::pair<std::string, std::string> refusals[] = {
      {root + "/cut.tar.lz4", "truncated"},
      {root + "/link/base.tar.lz4", "/link is a symbolic link, which is not followed"},
      {root + "/missing.tar.lz4", "no such file or directory"},
  };
  for (const auto& [file, says] : refusals) {
    const std::optional<std::string> refused = verifyBaseTar(file, root + "/backup_manifest", found);
    ASSERT_TRUE(refused) << file;
    EXPECT_NE(refused->find(says), std::string::npos) << *refused;
  }
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace vexa::sandbox
