// Load for a running vexa-sandbox: N clients, each one new mutual-TLS connection per request as vexactl
// makes, for T seconds. Every client repeats GET /version, POST /clusters/create, /clusters/show and
// /clusters/delete of a cluster of its own. Reports requests per second, latency percentiles, failures, and
// the sandbox's resident memory and open descriptors before and after the run (from /proc/PID), then the CPU
// time it uses while idle afterwards. Exits 1 when a request failed, descriptors were left open or the idle
// sandbox kept working; 2 for bad usage or unreadable TLS material.
//
//   sandbox_load --url URL --dir DIR --pid PID [--clients N] [--seconds T] [--idle-seconds S]
//                [--max-rss-growth PERCENT]
// DIR holds ca.pem, client.pem and client-key.pem as `vexa-sandbox init DIR` writes them.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "apiserver/pkg/msgs/msgs.h"
#include "cli/pkg/util/httpclient.h"
#include "platform/codec/json.h"
#include "platform/log/logger.h"
#include "platform/system/environment.h"
#include "platform/system/files.h"
#include "platform/tls/material.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  std::string url;
  std::filesystem::path dir;
  int pid = 0;
  unsigned clients = 8;
  double seconds = 5;
  double idleSeconds = 2;
  std::optional<double> maxRssGrowth;  // percent
};

std::optional<double> number(std::string_view text) {
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || !(value >= 0))
    return std::nullopt;
  return value;
}

std::optional<Options> parseArgs(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    const std::string_view value = argv[i + 1];
    const std::optional<double> n = number(value);
    if (flag == "--url") {
      options.url = value;
    } else if (flag == "--dir") {
      options.dir = value;
    } else if (flag == "--pid" && n && *n >= 1) {
      options.pid = static_cast<int>(*n);
    } else if (flag == "--clients" && n && *n >= 1) {
      options.clients = static_cast<unsigned>(*n);
    } else if (flag == "--seconds" && n && *n > 0) {
      options.seconds = *n;
    } else if (flag == "--idle-seconds" && n && *n > 0) {
      options.idleSeconds = *n;
    } else if (flag == "--max-rss-growth" && n) {
      options.maxRssGrowth = *n;
    } else {
      return std::nullopt;
    }
  }
  if (argc % 2 == 0 || options.url.empty() || options.dir.empty() || options.pid == 0) return std::nullopt;
  return options;
}

// What /proc tells about the sandbox process.
struct ProcessSample {
  long rssKiB = -1;
  long descriptors = -1;
  double cpuSeconds = -1;  // user + system
};

ProcessSample sample(int pid) {
  ProcessSample result;
  const std::string base = "/proc/" + std::to_string(pid);
  std::ifstream status(base + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) result.rssKiB = std::stol(line.substr(6));
  }
  std::error_code error;
  long count = 0;
  for (std::filesystem::directory_iterator it(base + "/fd", error), end; !error && it != end;
       it.increment(error)) {
    ++count;
  }
  if (!error) result.descriptors = count;
  // utime and stime are the 14th and 15th fields; the command name before them may hold spaces, so count
  // from the closing parenthesis.
  std::ifstream statFile(base + "/stat");
  std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
  const std::size_t close = stat.rfind(')');
  if (close != std::string::npos) {
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      if (i >= 14) ticks += std::stod(field);
    }
    result.cpuSeconds = ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  return result;
}

// The logger the client library wants; nothing is logged at the info level it runs at.
class SystemClock : public vexa::system::Clock {
 public:
  std::chrono::system_clock::time_point now() const override { return std::chrono::system_clock::now(); }
  std::chrono::seconds utcOffset(std::chrono::system_clock::time_point) const override {
    return std::chrono::seconds(0);
  }
};

struct Material {
  vexa::tls::CertPool pool;
  vexa::tls::Certificate certificate;
};

std::variant<Material, std::string> loadMaterial(const std::filesystem::path& dir) {
  std::map<std::string, std::string> files;
  for (const char* name : {"ca.pem", "client.pem", "client-key.pem"}) {
    auto text = vexa::system::readWholeFile((dir / name).string(), std::filesystem::current_path());
    if (auto* error = std::get_if<vexa::system::FileError>(&text)) return error->text;
    files[name] = std::move(std::get<std::string>(text));
  }
  Material material{.pool = vexa::tls::certPoolFromPem(files["ca.pem"]), .certificate = {}};
  if (material.pool.empty()) return std::string("no CA certificate in ca.pem");
  auto pair = vexa::tls::x509KeyPair(files["client.pem"], files["client-key.pem"]);
  if (auto* error = std::get_if<std::string>(&pair)) return *error;
  material.certificate = std::move(std::get<vexa::tls::Certificate>(pair));
  return material;
}

struct Request {
  std::string_view method;
  std::string_view path;
  std::string body;
};

// The four requests of one round for one client's cluster.
std::vector<Request> roundOf(unsigned client) {
  const std::string name = "load" + std::to_string(client);
  vexa::msgs::CreateClusterRequest create{.Name = name, .Namespace = "load", .Spec = {}};
  create.Spec.Database.Image = "vexa-server";
  create.Spec.Database.ImageTag = "1.0";
  vexa::msgs::ShowClusterRequest show{.RequestHeader = {.Name = name, .Namespace = "load"},
                                      .OutputFormat = "yaml",
                                      .GetCredentials = false,
                                      .SuppressLogs = false};
  vexa::msgs::DeleteClusterRequest remove{.Name = name, .Namespace = "load", .DeleteData = true};
  return {{"GET", "/version", {}},
          {"POST", "/clusters/create", vexa::codec::writeJson(create)},
          {"POST", "/clusters/show", vexa::codec::writeJson(show)},
          {"POST", "/clusters/delete", vexa::codec::writeJson(remove)}};
}

// Why the exchange failed; nothing when the answer was 200 with Code "ok".
std::optional<std::string> judge(const Request& request, const vexa::util::HttpResult& result) {
  if (!result.response) return "no answer: " + result.error;
  const vexa::util::HttpResponse& response = *result.response;
  if (response.bodyError) return "broken body: " + *response.bodyError;
  if (response.status != 200) return "status " + std::to_string(response.status);
  vexa::msgs::Status status;
  if (request.path == "/version") {
    vexa::msgs::VersionResponse version;
    if (auto error = vexa::codec::readJson(response.body, version)) return "bad JSON: " + *error;
    status = version.Status;
  } else {
    vexa::msgs::ClusterResponse cluster;
    if (auto error = vexa::codec::readJson(response.body, cluster)) return "bad JSON: " + *error;
    status = cluster.Status;
  }
  if (status.Code != "ok") return std::string(request.path) + ": " + status.Code + ": " + status.Msg;
  return std::nullopt;
}

struct ClientResult {
  std::vector<double> latenciesMs;
  std::map<std::string, long> failures;
};

ClientResult runClient(unsigned client, const Options& options, const Material& material,
                       Clock::time_point end) {
  SystemClock clock;
  std::ostringstream discard;
  vexa::log::Logger logger(
      discard, clock, [] { return false; }, false);
  // A request that hangs is a failure, not a stuck run.
  const auto http = vexa::util::GetHttpClient(material.pool, material.certificate, logger,
                                              std::chrono::milliseconds(60'000));
  const std::vector<Request> round = roundOf(client);
  ClientResult result;
  // A round begun is finished, so that its cluster is deleted and the sandbox ends where it began.
  for (std::size_t i = 0; Clock::now() < end || i != 0; i = (i + 1) % round.size()) {
    const Request& request = round[i];
    const auto start = Clock::now();
    const vexa::util::HttpResult answer = http->send(
        request.method, options.url + std::string(request.path), {"Content-Type: application/json"},
        request.body.empty() ? std::nullopt : std::optional<std::string_view>(request.body));
    result.latenciesMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (auto failure = judge(request, answer)) ++result.failures[*failure];
  }
  return result;
}

double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  const auto index = static_cast<std::size_t>(p / 100.0 * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(index, sorted.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<Options> options = parseArgs(argc, argv);
  if (!options) {
    std::cerr << "usage: sandbox_load --url URL --dir DIR --pid PID [--clients N] [--seconds T] "
                 "[--idle-seconds S] [--max-rss-growth PERCENT]\n";
    return 2;
  }
  auto loaded = loadMaterial(options->dir);
  if (auto* error = std::get_if<std::string>(&loaded)) {
    std::cerr << "sandbox_load: " << *error << "\n";
    return 2;
  }
  const Material& material = std::get<Material>(loaded);

  // One client's round first: the library code that serving pages in on first use is not growth. Then the
  // sandbox idles long enough to give back what the round left (it does after a second without clients).
  runClient(options->clients, *options, material, Clock::now() + std::chrono::milliseconds(300));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const ProcessSample before = sample(options->pid);
  const auto start = Clock::now();
  const auto end =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options->seconds));
  std::vector<ClientResult> results(options->clients);
  {
    std::vector<std::jthread> threads;
    for (unsigned i = 0; i < options->clients; ++i) {
      threads.emplace_back([&, i] { results[i] = runClient(i, *options, material, end); });
    }
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();

  // Connections close on the sandbox's side a moment after the client's; give it that moment, then watch it
  // idle.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const ProcessSample idleStart = sample(options->pid);
  std::this_thread::sleep_for(std::chrono::duration<double>(options->idleSeconds));
  const ProcessSample after = sample(options->pid);

  std::vector<double> latencies;
  std::map<std::string, long> failures;
  long failed = 0;
  for (const ClientResult& result : results) {
    latencies.insert(latencies.end(), result.latenciesMs.begin(), result.latenciesMs.end());
    for (const auto& [reason, count] : result.failures) {
      failures[reason] += count;
      failed += count;
    }
  }
  std::sort(latencies.begin(), latencies.end());
  const double idleCpuPercent = (after.cpuSeconds - idleStart.cpuSeconds) / options->idleSeconds * 100;
  const double rssGrowth = before.rssKiB > 0 ? 100.0 * static_cast<double>(after.rssKiB - before.rssKiB) /
                                                   static_cast<double>(before.rssKiB)
                                             : 0;

  std::cout.setf(std::ios::fixed);
  std::cout.precision(1);
  std::cout << "clients " << options->clients << ", " << elapsed << " s\n"
            << "requests " << latencies.size() << ", " << static_cast<double>(latencies.size()) / elapsed
            << " per second, failed " << failed << "\n"
            << "latency ms: p50 " << percentile(latencies, 50) << ", p99 " << percentile(latencies, 99)
            << ", max " << (latencies.empty() ? 0 : latencies.back()) << "\n"
            << "sandbox RSS KiB: before " << before.rssKiB << ", after " << after.rssKiB << " (" << rssGrowth
            << " %)\n"
            << "sandbox descriptors: before " << before.descriptors << ", after " << after.descriptors << "\n"
            << "sandbox CPU during the run: " << idleStart.cpuSeconds - before.cpuSeconds << " s ("
            << (idleStart.cpuSeconds - before.cpuSeconds) / elapsed * 100 << " % of a core)\n"
            << "sandbox CPU while idle: " << idleCpuPercent << " % of a core over " << options->idleSeconds
            << " s\n";
  for (const auto& [reason, count] : failures) std::cout << "  failure x" << count << ": " << reason << "\n";

  int status = 0;
  if (failed > 0 || latencies.empty()) status = 1;
  if (after.descriptors > before.descriptors) {
    std::cout << "FAIL: descriptors left open\n";
    status = 1;
  }
  // An accept loop that spins shows as a busy core; a sleeping server uses next to nothing.
  if (idleCpuPercent > 5) {
    std::cout << "FAIL: the sandbox works while idle\n";
    status = 1;
  }
  if (options->maxRssGrowth && rssGrowth > *options->maxRssGrowth) {
    std::cout << "FAIL: resident memory grew by more than " << *options->maxRssGrowth << " %\n";
    status = 1;
  }
  return status;
}
