/*
 * Checks a PostgreSQL base backup in one pass. The manifest text is proved against its own SHA-256
 * and parsed into a map from paths to sizes and CRCs; then the tar is pushed through a state
 * machine that looks its members up in that map. Both entry points share this path, and the one
 * for files on disk also unpacks LZ4 on the way. The checker marks map entries as seen, so the
 * manifest must be filled before the first byte is fed and must outlive the checker. The checking
 * steps return a reason on failure and nullopt on success, and the caller's result is written only
 * on success.
 */
#include "sandbox/engine/local/backup_verify.h"

#include <fcntl.h>
#include <lz4frame.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <variant>

#include "platform/codec/json.h"
#include "platform/system/files.h"
#include "sandbox/pg/tree_files.h"

namespace vexa::sandbox {
namespace {

constexpr std::uint32_t kCastagnoli = 0x82F63B78;  // reflected

std::array<std::uint32_t, 256> crcTable() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t crc = i;
    // The unsigned subtraction makes a mask of the low bit: 0u - 1 is all ones and 0u - 0 is zero,
    // so the polynomial is mixed in only when a one is shifted out, without a branch.
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (kCastagnoli & (0u - (crc & 1)));
    table[i] = crc;
  }
  return table;
}

// Takes and returns the raw CRC state. The inversions before and after belong to crc32c, so this
// function and crcHardware are interchangeable.
std::uint32_t crcBytes(std::uint32_t crc, const unsigned char* p, std::size_t size) {
  static const std::array<std::uint32_t, 256> table = crcTable();
  for (std::size_t i = 0; i < size; ++i) crc = table[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
  return crc;
}

#if defined(__x86_64__)
// SSE 4.2 has the instruction: a gigabyte takes a fraction of a second instead of several.
__attribute__((target("sse4.2"))) std::uint32_t crcHardware(std::uint32_t crc, const unsigned char* p,
                                                            std::size_t size) {
  std::uint64_t wide = crc;
  for (; size >= 8; size -= 8, p += 8) {
    std::uint64_t word;
    // Copied because `p` need not be aligned. x86 is little-endian, so the eight bytes enter the
    // CRC in the same order as the byte loop would take them.
    std::memcpy(&word, p, 8);
    wide = __builtin_ia32_crc32di(wide, word);
  }
  // The instruction leaves the upper 32 bits zero, so the narrowing loses nothing. At most seven
  // bytes remain for the loop below.
  crc = static_cast<std::uint32_t>(wide);
  for (; size > 0; --size, ++p) crc = __builtin_ia32_crc32qi(crc, *p);
  return crc;
}
#endif

// A file the manifest lists, and whether the tar held it.
struct ManifestFile {
  std::int64_t size = 0;
  std::optional<std::uint32_t> crc;  // none when the manifest was made without checksums
  // Set when the file's header is met, before its data is checked; finish() reports the entries
  // where it is still false.
  bool seen = false;
};

struct Manifest {
  std::unordered_map<std::string, ManifestFile> files;
  std::vector<WalRange> walRanges;
};

// The first member with the key wins, and null means there is none. The pointer goes into
// `object`, so it is good only while the parsed document lives.
const codec::JsonValue* member(const codec::JsonValue& object, std::string_view key) {
  for (const codec::JsonMember& m : object.members) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

// Two digits make a byte: "8a" gives 8 * 16 + 10 = 138. An odd length or a character that is not a
// hex digit fails the whole string, but an empty string gives empty bytes, so callers check the
// length themselves.
std::optional<std::string> fromHex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string bytes;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    unsigned value = 0;
    for (char c : hex.substr(i, 2)) {
      const int digit = c >= '0' && c <= '9'   ? c - '0'
                        : c >= 'a' && c <= 'f' ? c - 'a' + 10
                        : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                               : -1;
      if (digit < 0) return std::nullopt;
      value = value * 16 + static_cast<unsigned>(digit);
    }
    bytes.push_back(static_cast<char>(value));
  }
  return bytes;
}

std::string toHex(const unsigned char* bytes, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (std::size_t i = 0; i < size; ++i) {
    hex.push_back(kDigits[bytes[i] >> 4]);
    hex.push_back(kDigits[bytes[i] & 15]);
  }
  return hex;
}

// The CRC as the manifest writes it: the value's bytes in the machine's order, in hex.
std::string crcHex(std::uint32_t crc) {
  unsigned char bytes[4];
  std::memcpy(bytes, &crc, 4);
  return toHex(bytes, 4);
}

// The manifest's own SHA-256 covers its text up to the line that holds it.
std::optional<std::string> checkManifestChecksum(std::string_view text) {
  static constexpr std::string_view kKey = "\"Manifest-Checksum\": \"";
  const std::size_t at = text.rfind(kKey);
  // The key must stand at the start of a line, because the hash covers everything before it, that
  // newline included.
  if (at == std::string_view::npos || at == 0 || text[at - 1] != '\n') {
    return "the backup manifest has no checksum of its own";
  }
  // 64 hex digits are the 32 bytes of a SHA-256. When the text ends early substr gives a shorter
  // piece, which then fails the comparison. toHex writes lowercase, so uppercase digits do not
  // match either.
  const std::string_view stated = text.substr(at + kKey.size(), 64);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(text.data(), at, digest, &size, EVP_sha256(), nullptr) != 1) {
    return "computing the backup manifest's checksum failed";
  }
  if (toHex(digest, size) != stated) return "the backup manifest's checksum does not match its contents";
  return std::nullopt;
}

std::optional<std::string> readFileEntry(const codec::JsonValue& entry, Manifest& manifest) {
  const codec::JsonValue* path = member(entry, "Path");
  std::optional<std::string> name;
  if (path && path->type == codec::JsonValue::Type::String) {
    name = path->text;
  } else if (const codec::JsonValue* encoded = member(entry, "Encoded-Path")) {
    // PostgreSQL uses this hex form for paths that are not valid UTF-8; the decoded bytes are
    // compared with the name in the tar header.
    name = fromHex(encoded->text);
  }
  const codec::JsonValue* size = member(entry, "Size");
  // Digits alone, and at most 15 of them: 999999999999999 fits in 64 bits, so stoll cannot
  // overflow, and a sign, fraction or exponent is refused.
  if (!name || name->empty() || !size || size->type != codec::JsonValue::Type::Number ||
      size->text.find_first_not_of("0123456789") != std::string::npos || size->text.size() > 15) {
    return "the backup manifest has a file entry without a path or size";
  }
  ManifestFile file;
  file.size = std::stoll(size->text);
  const codec::JsonValue* algorithm = member(entry, "Checksum-Algorithm");
  const codec::JsonValue* checksum = member(entry, "Checksum");
  // With no algorithm, or "NONE", `crc` stays empty and only the file's presence and size are
  // checked. An algorithm other than CRC32C is refused, not skipped, since the data could not be
  // checked.
  if (algorithm && algorithm->text != "NONE") {
    const std::optional<std::string> bytes = checksum ? fromHex(checksum->text) : std::nullopt;
    if (algorithm->text != "CRC32C" || !bytes || bytes->size() != 4) {
      return "the backup manifest names checksum " + algorithm->text + " for " + *name + ", not CRC32C";
    }
    std::uint32_t crc = 0;
    // The hex holds the bytes in memory order, so they are copied as they stand: "8a744722"
    // becomes 0x2247748A on a little-endian machine.
    std::memcpy(&crc, bytes->data(), 4);
    file.crc = crc;
  }
  // emplace keeps the first entry and reports the clash, so a second entry for a path cannot
  // quietly replace the size and CRC of the first.
  if (!manifest.files.emplace(*name, file).second) return "the backup manifest lists " + *name + " twice";
  return std::nullopt;
}

std::optional<std::string> readManifest(std::string_view text, Manifest& manifest) {
  // Comes before the parsing, so that a cut or altered text is reported as such and not as a JSON
  // error. After any failure here `manifest` may be partly filled; both callers drop it.
  if (auto failure = checkManifestChecksum(text)) return failure;
  auto parsed = codec::parseJson(text);
  if (auto* error = std::get_if<std::string>(&parsed)) return "the backup manifest is not JSON: " + *error;
  const codec::JsonValue& root = std::get<codec::JsonValue>(parsed);
  const codec::JsonValue* version = member(root, "PostgreSQL-Backup-Manifest-Version");
  if (!version || version->text != "1") return "the backup manifest is not of version 1";
  const codec::JsonValue* files = member(root, "Files");
  if (!files || files->type != codec::JsonValue::Type::Array) return "the backup manifest lists no files";
  for (const codec::JsonValue& entry : files->items) {
    if (auto failure = readFileEntry(entry, manifest)) return failure;
  }
  const codec::JsonValue* ranges = member(root, "WAL-Ranges");
  if (!ranges || ranges->items.empty()) return "the backup manifest names no WAL";
  for (const codec::JsonValue& range : ranges->items) {
    const codec::JsonValue* timeline = member(range, "Timeline");
    const codec::JsonValue* start = member(range, "Start-LSN");
    const codec::JsonValue* end = member(range, "End-LSN");
    // Nine digits at most keep the timeline below 2^32, so the narrowing after stoul loses
    // nothing. The LSNs stay text, limited to hex digits and the slash.
    if (!timeline || !start || !end || timeline->text.empty() || timeline->text.size() > 9 ||
        timeline->text.find_first_not_of("0123456789") != std::string::npos ||
        start->text.find_first_not_of("0123456789ABCDEFabcdef/") != std::string::npos ||
        end->text.find_first_not_of("0123456789ABCDEFabcdef/") != std::string::npos) {
      return "the backup manifest has a malformed WAL range";
    }
    manifest.walRanges.push_back(
        {static_cast<std::uint32_t>(std::stoul(timeline->text)), start->text, end->text});
  }
  return std::nullopt;
}

// What a backup may hold that its manifest need not list: the server leaves the WAL out of it, and the
// settings files may be written after the manifest (a standby's); when listed, they are checked.
bool ignored(const std::string& path) {
  for (std::string_view skip :
       {"backup_manifest", "pg_wal", "postgresql.auto.conf", "recovery.signal", "standby.signal"}) {
    // A name covers itself and what lies below it: "pg_wal/x" is skipped, "pg_wal2" is not. Once
    // the equality has failed, a path with this prefix is longer than it, so the index is in
    // range.
    if (path == skip || (path.starts_with(skip) && path[skip.size()] == '/')) return true;
  }
  return false;
}

// A number of a tar header field: octal digits, or base-256 when the first byte has its top bit set.
std::optional<std::int64_t> tarNumber(const unsigned char* field, std::size_t size) {
  std::int64_t value = 0;
  if (field[0] & 0x80) {
    for (std::size_t i = 1; i < size; ++i) {
      // Tested before the shift: a value above INT64_MAX >> 8 would run into the sign bit or lose
      // its top bits when moved up by eight.
      if (value > (INT64_MAX >> 8)) return std::nullopt;
      value = (value << 8) | field[i];
    }
    // The remaining seven bits of the first byte must be zero; a negative number, which starts
    // with 0xFF, is refused here.
    return (field[0] & 0x7F) == 0 ? std::optional(value) : std::nullopt;
  }
  std::size_t i = 0;
  while (i < size && field[i] == ' ') ++i;
  bool any = false;
  // The longest field read is 12 bytes, or 36 bits of octal, so the sum cannot overflow.
  // "00000020000" gives 2 * 4096 = 8192.
  for (; i < size && field[i] >= '0' && field[i] <= '7'; ++i, any = true)
    value = value * 8 + (field[i] - '0');
  for (; i < size; ++i) {
    if (field[i] != ' ' && field[i] != '\0') return std::nullopt;
  }
  // A blank field is no number at all, not zero.
  return any ? std::optional(value) : std::nullopt;
}

// Reads a tar as it streams, checking each regular file against the manifest.
class TarChecker {
 public:
  explicit TarChecker(Manifest& manifest) : manifest_(manifest) {}

  // The counters are the state: while left_ is positive the bytes are file data, then padding_
  // bytes are dropped, and with both at zero the bytes gather in header_. Input may be split
  // anywhere, even inside a header. A file of 3 bytes takes 512 bytes of header, 3 of data and 509
  // of padding.
  std::optional<std::string> feed(const unsigned char* data, std::size_t size) {
    while (size > 0) {
      if (ended_) return std::nullopt;  // what follows the end blocks is padding
      if (left_ > 0 || padding_ > 0) {
        const std::size_t take = static_cast<std::size_t>(
            std::min<std::int64_t>(left_ > 0 ? left_ : padding_, static_cast<std::int64_t>(size)));
        if (left_ > 0) {
          if (file_) crc_ = crc32c(crc_, data, take);
          left_ -= static_cast<std::int64_t>(take);
          // The last data byte has passed, so the CRC is complete. An empty file never gets here;
          // readHeader finishes it instead.
          if (left_ == 0) {
            if (auto failure = finishFile()) return failure;
          }
        } else {
          padding_ -= static_cast<std::int64_t>(take);
        }
        data += take;
        size -= take;
        continue;
      }
      const std::size_t take = std::min(size, header_.size() - filled_);
      std::memcpy(header_.data() + filled_, data, take);
      filled_ += take;
      data += take;
      size -= take;
      if (filled_ == header_.size()) {
        filled_ = 0;
        if (auto failure = readHeader()) return failure;
      }
    }
    return std::nullopt;
  }

  // Whether the tar ended where it should and held everything the manifest lists.
  std::optional<std::string> finish() const {
    // Only the two zero blocks set ended_, so a tar cut exactly between two members is caught too.
    if (!ended_) return "the tar ends in the middle (truncated)";
    for (const auto& [path, file] : manifest_.files) {
      if (!file.seen) return "file " + path + " is in the manifest but not in the backup";
    }
    return std::nullopt;
  }

  std::int64_t bytes() const { return bytes_; }

 private:
  std::optional<std::string> readHeader() {
    const unsigned char* h = header_.data();
    if (std::all_of(header_.begin(), header_.end(), [](unsigned char c) { return c == 0; })) {
      // One zero block does not end the tar, the second does; from then on feed drops whatever
      // comes.
      ended_ = ++zeroBlocks_ == 2;
      return std::nullopt;
    }
    if (zeroBlocks_ > 0) return "the tar has an empty block between its members";
    std::int64_t sum = 0;
    // The header's sum is taken with its own eight bytes, from 148 on, counted as spaces.
    for (std::size_t i = 0; i < header_.size(); ++i) sum += (i >= 148 && i < 156) ? ' ' : h[i];
    const std::optional<std::int64_t> stated = tarNumber(h + 148, 8);
    if (!stated || *stated != sum) return "the tar has a damaged header (its checksum does not match)";
    const std::optional<std::int64_t> size = tarNumber(h + 124, 12);
    if (!size || *size < 0) return "the tar has a damaged header (its size)";
    // A name that fills all 100 bytes has no terminating zero, hence strnlen.
    std::string name(reinterpret_cast<const char*>(h), strnlen(reinterpret_cast<const char*>(h), 100));
    // A ustar header splits a long path: the prefix "base/1" and the name "16384" give
    // "base/1/16384".
    if (std::memcmp(h + 257, "ustar", 5) == 0 && h[345] != 0) {
      name = std::string(reinterpret_cast<const char*>(h + 345),
                         strnlen(reinterpret_cast<const char*>(h + 345), 155)) +
             "/" + name;
    }
    const char type = static_cast<char>(h[156]);
    // Set before any early return, so that feed also steps over the data of directories and
    // ignored files.
    left_ = *size;
    // The outer modulo turns a full 512 into 0: 3 bytes need 509 of padding, 8192 need none.
    padding_ = (512 - *size % 512) % 512;
    file_ = nullptr;
    crc_ = 0;
    if (type == '5') return std::nullopt;
    while (name.ends_with('/')) name.pop_back();
    if (type != '0' && type != '\0') {
      return "the tar holds " + name + " of type '" + std::string(1, type) + "', not a file or directory";
    }
    path_ = name;
    // Counted before the lookup, so ignored files are included; headers and padding are not.
    bytes_ += *size;
    const auto found = manifest_.files.find(name);
    if (found == manifest_.files.end()) {
      if (ignored(name)) return std::nullopt;
      return "file " + name + " is in the backup but not in the manifest";
    }
    file_ = &found->second;
    if (file_->seen) return "the tar holds file " + name + " twice";
    file_->seen = true;
    if (file_->size != *size) {
      return "file " + name + " has " + std::to_string(*size) + " bytes where the manifest says " +
             std::to_string(file_->size);
    }
    // With no data to come, the check is made at once; the CRC of no bytes is 0, which crc_ was
    // just set to.
    return left_ == 0 ? finishFile() : std::nullopt;
  }

  std::optional<std::string> finishFile() {
    if (!file_ || !file_->crc || *file_->crc == crc_) return std::nullopt;
    return "file " + path_ + " has checksum " + crcHex(crc_) + " where the manifest says " +
           crcHex(*file_->crc);
  }

  Manifest& manifest_;
  std::array<unsigned char, 512> header_{};
  std::size_t filled_ = 0;
  std::int64_t left_ = 0;
  std::int64_t padding_ = 0;
  int zeroBlocks_ = 0;
  bool ended_ = false;
  // Points into the manifest's map, or is null while the current member has nothing to be compared
  // with, so no entry may be erased during a check.
  ManifestFile* file_ = nullptr;
  std::string path_;
  std::uint32_t crc_ = 0;
  std::int64_t bytes_ = 0;
};

// The manifest lists every file of the data directory in a line of about 150 bytes: far below this for any
// cluster the engine runs, and a bound on what a planted one can make the sandbox hold.
constexpr std::size_t kManifestLimit = std::size_t{512} << 20;

struct Lz4Free {
  void operator()(LZ4F_dctx* context) const { LZ4F_freeDecompressionContext(context); }
};

// Streams the file through the checker, unpacking LZ4 frames on the way when `lz4`.
std::optional<std::string> streamFile(int fd, bool lz4, TarChecker& checker) {
  std::unique_ptr<LZ4F_dctx, Lz4Free> context;
  if (lz4) {
    LZ4F_dctx* made = nullptr;
    if (LZ4F_isError(LZ4F_createDecompressionContext(&made, LZ4F_VERSION))) return "LZ4: out of memory";
    context.reset(made);
  }
  std::vector<unsigned char> in(1 << 20);
  std::vector<unsigned char> out(4 << 20);
  // It starts above 0 so that an empty file counts as truncated: no frame has ended in it.
  std::size_t expecting = 1;  // LZ4F_decompress's hint: 0 once a frame has ended
  for (;;) {
    const ssize_t n = ::read(fd, in.data(), in.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return system::errorReason(errno);
    if (n == 0) break;
    if (!lz4) {
      if (auto failure = checker.feed(in.data(), static_cast<std::size_t>(n))) return failure;
      continue;
    }
    std::size_t offset = 0;
    // One read may unpack to more than `out` holds, so the call is repeated until the input is
    // used up. Both sizes go in as the room or bytes available and come back as the bytes written
    // or consumed.
    while (offset < static_cast<std::size_t>(n)) {
      std::size_t inSize = static_cast<std::size_t>(n) - offset;
      std::size_t outSize = out.size();
      expecting = LZ4F_decompress(context.get(), out.data(), &outSize, in.data() + offset, &inSize, nullptr);
      if (LZ4F_isError(expecting)) {
        return std::string("LZ4 data is damaged: ") + LZ4F_getErrorName(expecting);
      }
      offset += inSize;
      if (auto failure = checker.feed(out.data(), outSize)) return failure;
    }
  }
  if (lz4 && expecting != 0) return "the LZ4 data ends in the middle of a frame (truncated)";
  return checker.finish();
}

}  // namespace

// The inversion on entry undoes the one made on return, which lets a caller continue from an
// earlier result. With `size` 0 the value comes back unchanged.
std::uint32_t crc32c(std::uint32_t crc, const void* data, std::size_t size) {
  const auto* p = static_cast<const unsigned char*>(data);
  crc = ~crc;
#if defined(__x86_64__)
  // The processor is asked once per process. Without SSE 4.2 the instruction in crcHardware would
  // be illegal, so the table is used.
  static const bool hardware = __builtin_cpu_supports("sse4.2");
  crc = hardware ? crcHardware(crc, p, size) : crcBytes(crc, p, size);
#else
  crc = crcBytes(crc, p, size);
#endif
  return ~crc;
}

std::optional<std::string> verifyBaseTarBytes(std::string_view tar, std::string_view manifestText,
                                              TarVerification& found) {
  Manifest manifest;
  if (auto failure = readManifest(manifestText, manifest)) return failure;
  TarChecker checker(manifest);
  if (auto failure = checker.feed(reinterpret_cast<const unsigned char*>(tar.data()), tar.size())) {
    return failure;
  }
  if (auto failure = checker.finish()) return failure;
  found.walRanges = manifest.walRanges;
  found.unpackedBytes = checker.bytes();
  return std::nullopt;
}

std::optional<std::string> verifyBaseTar(const std::string& tarPath, const std::string& manifestPath,
                                         TarVerification& found) {
  std::string manifestText;
  if (auto failure = readSmallFile(manifestPath, kManifestLimit, manifestText)) return failure;
  Manifest manifest;
  // The manifest is checked in full before the tar is opened, so a bad one costs no streaming.
  if (auto failure = readManifest(manifestText, manifest)) return failure;
  FileHandle tar;
  if (auto failure = openRegularFile(tarPath, tar)) return failure;
  TarChecker checker(manifest);
  // The name alone decides; the contents are not probed.
  const bool lz4 = tarPath.ends_with(".lz4");
  if (auto failure = streamFile(tar.get(), lz4, checker)) {
    return tarPath + ": " + *failure;
  }
  found.walRanges = manifest.walRanges;
  found.unpackedBytes = checker.bytes();
  return std::nullopt;
}

}  // namespace vexa::sandbox
