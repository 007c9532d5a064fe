#pragma once

// The monitoring step of cluster creation: the monitoring account that the apiserver returns sealed with the
// credential passphrase is opened and appended to the password file .zelmoserverpass.

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

#include "apiserver/pkg/msgs/msgs.h"

namespace vexa::cmdline {

// Where the opened credentials go, and the passphrase that opens them.
struct MonitoringTarget {
  const std::string& passphrase;  // a secret: never printed
  const std::string& namespaceName;
  std::filesystem::path workingDirectory;  // where the password file is
};

// Opens the sealed user name and password and appends them to the password file. Each failure (a credential
// missing, no passphrase, one that does not open, a file that cannot be written) is one line on out; the
// command goes on either way.
void saveMonitoringCredentials(const msgs::Credentials& sealed, const MonitoringTarget& target,
                               std::ostream& out);

// Appends "namespace:user:password\n" in one write to the file (relative to the working directory), creating
// it with mode 0600 when it is missing. Only a regular file is written to: a symbolic link (followed never),
// directory, FIFO or device is refused with "open FILE: is a symbolic link; the monitoring credentials were
// not written". Other errors name the operation, the file and the system's reason.
std::optional<std::string> createPasswordFile(const std::string& fileName,
                                              const std::filesystem::path& workingDirectory,
                                              const std::string& namespaceName, const std::string& userName,
                                              const std::string& password);

}  // namespace vexa::cmdline
