#pragma once

// Checks a base backup in tar form against its manifest while the tar streams, so that no scratch copy is
// unpacked to check it: every file the manifest lists must be in the tar with its size and CRC-32C, nothing
// else may be there (what pg_basebackup leaves out or the server rewrites aside), and the manifest's own
// SHA-256 must hold. The WAL the manifest names is checked by the caller, which can run pg_waldump.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexa::sandbox {

// CRC-32C (Castagnoli) of `size` bytes continued from `crc` (0 to start), as PostgreSQL computes it.
std::uint32_t crc32c(std::uint32_t crc, const void* data, std::size_t size);

// A stretch of WAL a base backup needs, as its manifest names it.
struct WalRange {
  std::uint32_t timeline = 0;
  std::string startLsn;  // "0/2000028"
  std::string endLsn;
};

// What a verification found: the WAL to check, and the bytes the base tar held (unpacked).
struct TarVerification {
  std::vector<WalRange> walRanges;
  std::int64_t unpackedBytes = 0;
};

// Reads the base tar at `tarPath` (plain, or an LZ4 frame when the name ends in ".lz4") against the manifest
// at `manifestPath`; the reason it fails, naming the first fault. Both files are opened without following a
// symbolic link anywhere on their paths: the backup lies in a tree that the servers' user can write.
std::optional<std::string> verifyBaseTar(const std::string& tarPath, const std::string& manifestPath,
                                         TarVerification& found);

// The same for a tar already in memory (tests), and for a manifest given as text.
std::optional<std::string> verifyBaseTarBytes(std::string_view tar, std::string_view manifest,
                                              TarVerification& found);

}  // namespace vexa::sandbox
