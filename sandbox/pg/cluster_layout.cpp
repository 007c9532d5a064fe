/*
 * Builds the local engine's paths by joining strings; nothing here reads the disk or creates a
 * directory. ClusterLayout takes its names as they are, so it relies on checkDirectoryName having
 * accepted them first.
 */
#include "sandbox/pg/cluster_layout.h"

namespace vexa::sandbox {

std::optional<std::string> checkDirectoryName(std::string_view what, std::string_view name) {
  auto alphanumeric = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  // The emptiness test must come first, since front() and back() of an empty view are undefined.
  // "a-1" fits; "-a", "a-" and "A1" do not.
  bool fits = !name.empty() && name.size() <= 63 && alphanumeric(name.front()) && alphanumeric(name.back());
  for (char c : name) fits = fits && (alphanumeric(c) || c == '-');
  if (fits) return std::nullopt;
  return std::string(what) + " name '" + std::string(name) +
         "' cannot be used by the local engine: it must be 1 to 63 lower-case letters, digits and '-', "
         "beginning and ending with a letter or digit";
}

// root_ is built from namespaceDir_, so namespaceDir_ must stay declared before it in the class.
ClusterLayout::ClusterLayout(std::string dataDir, std::string namespaceName, std::string name)
    : namespaceDir_(dataDir + "/" + namespaceName), root_(namespaceDir_ + "/" + name) {}

std::string ClusterLayout::node(int index) const { return root_ + "/node" + std::to_string(index); }

std::string ClusterLayout::log(int index) const { return logs() + "/node" + std::to_string(index) + ".log"; }

std::string defaultDataDirectory(const std::string& stateFile, const std::string& xdgStateHome,
                                 const std::string& home, bool root) {
  // A state file decides even for root: "/x/s.json" gives "/x/s.json.data".
  if (!stateFile.empty()) return stateFile + ".data";
  if (root) return "/var/lib/vexa-sandbox";
  if (!xdgStateHome.empty()) return xdgStateHome + "/vexa-sandbox";
  return (home.empty() ? std::string(".") : home) + "/.local/state/vexa-sandbox";
}

std::string socketDirectory(const std::string& dataDir) { return dataDir + "/run"; }

std::string socketDirectory(const std::string& dataDir, const std::string& user) {
  return socketDirectory(dataDir) + "/" + user;
}

}  // namespace vexa::sandbox
