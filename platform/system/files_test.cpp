/*
 * Reads real files, devices, a directory and a pipe through readWholeFile and compares the
 * contents or the error text.
 */
#include "platform/system/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <variant>

namespace vexa::system {
namespace {

// Folds both outcomes into one string, so a single comparison covers contents and errors.
std::string textOf(const std::variant<std::string, FileError>& read) {
  if (const auto* error = std::get_if<FileError>(&read)) return "error: " + error->text;
  return std::get<std::string>(read);
}

// The limit holds for what says its size (a regular file) and for what does not (a device, a pipe).
TEST(ReadWholeFile, StopsAtTheLimit) {
  // mkdtemp replaces the XXXXXX in place, so it needs a writable string.
  std::string pattern = (std::filesystem::temp_directory_path() / "vexactl-files-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const std::filesystem::path dir = pattern;
  std::ofstream(dir / "exact.yaml") << std::string(4096, 'a');
  std::ofstream(dir / "over.yaml") << std::string(4097, 'a');

  EXPECT_EQ(textOf(readWholeFile("exact.yaml", dir, 4096)), std::string(4096, 'a'));
  EXPECT_EQ(textOf(readWholeFile("over.yaml", dir, 4096)), "error: read over.yaml: larger than 4 KiB");
  EXPECT_EQ(textOf(readWholeFile("/dev/zero", dir, 100)), "error: read /dev/zero: larger than 100 bytes");
  EXPECT_EQ(textOf(readWholeFile("/dev/zero", dir, kReadLimit)), "error: read /dev/zero: larger than 64 MiB");
  EXPECT_EQ(textOf(readWholeFile("/dev/null", dir, 100)), "");
  EXPECT_EQ(textOf(readWholeFile("missing.yaml", dir)),
            "error: open missing.yaml: no such file or directory");
  // Opening a directory for reading succeeds and the read fails, so the text starts with "read".
  EXPECT_EQ(textOf(readWholeFile(".", dir)), "error: read .: is a directory");

  for (const std::size_t written : {std::size_t{150000}, std::size_t{150001}}) {
    SCOPED_TRACE(written);
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    // Writing happens in a thread because this many bytes can exceed what a pipe holds, and the
    // write would then block before the read starts. Closing the end lets the reader see the end
    // of the data.
    std::thread writer([&] {
      const std::string chunk(written, 'x');
      [[maybe_unused]] const ssize_t ignored = ::write(ends[1], chunk.data(), chunk.size());
      ::close(ends[1]);
    });
    const std::string path = "/proc/self/fd/" + std::to_string(ends[0]);
    // The reader takes up to one byte past the limit, so 150001 written bytes are all drained and
    // the writer can finish.
    const auto read = readWholeFile(path, dir, 150000);
    ::close(ends[0]);
    writer.join();
    EXPECT_EQ(textOf(read), written == 150000 ? std::string(150000, 'x')
                                              : "error: read " + path + ": larger than 150000 bytes");
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vexa::system
