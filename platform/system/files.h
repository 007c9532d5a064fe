#pragma once

// Reading whole files the way error messages should tell about it: "open PATH: reason" or "read PATH:
// reason", with PATH as the user gave it.

#include <filesystem>
#include <string>
#include <variant>

namespace vexa::system {

struct FileError {
  std::string text;
};

// The system's reason for an error number, as error texts show it: "no such file or directory".
std::string errorReason(int error);

// A relative path is taken relative to the working directory.
std::variant<std::string, FileError> readWholeFile(const std::string& path,
                                                   const std::filesystem::path& workingDirectory);

}  // namespace vexa::system
