// Throughput of the wire formats: writing a create request, reading cluster answers of growing size, and
// reading a manifest with many keys.

#include <benchmark/benchmark.h>

#include <string>

#include "apiserver/pkg/msgs/msgs.h"
#include "cli/pkg/cmdline/manifest_record.h"
#include "platform/codec/json.h"
#include "platform/codec/yaml.h"

namespace {

using namespace vexa;

msgs::CreateClusterRequest createRequest() {
  msgs::CreateClusterRequest request;
  request.Name = "db1";
  request.Namespace = "production";
  auto& database = request.Spec.Database;
  database.Image = "registry.example.com/vexa/server";
  database.ImageTag = "10.10";
  database.StandbyCount = 2;
  database.User = "corvan";
  database.Password = "s3cret<&>";
  database.PgPort = 5444;
  database.EnableHAMode = "Yes";
  database.EnableMonitorMode = "Yes";
  database.InitdbOpts = "--data-checksums --locale=en_US.UTF-8";
  request.Spec.Backup.Enabled = true;
  request.Spec.Backup.NumBackupsToKeep = "3";
  request.Spec.Backup.Schedule = "0 1 * * *";
  return request;
}

void WriteCreateRequest(benchmark::State& state) {
  const msgs::CreateClusterRequest request = createRequest();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string body = codec::writeJson(request);
    bytes += body.size();
    benchmark::DoNotOptimize(body);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(WriteCreateRequest);

// An "ok" answer whose result lines fill about the given number of bytes (each line about 52 bytes, so 1 MiB
// holds some 20,000 lines).
std::string clusterAnswer(std::size_t bytes) {
  std::string body = R"({"Results":[)";
  for (std::size_t line = 0; body.size() < bytes; ++line) {
    if (line > 0) body += ',';
    body += "\"db1-" + std::to_string(line) + "  Running  10.10  primary <ok> & ready\"";
  }
  body += R"(],"Code":"ok","Msg":"","Username":"dXNlcg==","Password":"cGFzcw=="})";
  return body;
}

void ReadClusterResponse(benchmark::State& state) {
  const std::string body = clusterAnswer(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    msgs::ClusterResponse response;
    auto error = codec::readJson(body, response);
    benchmark::DoNotOptimize(error);
    benchmark::DoNotOptimize(response);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
  state.counters["lines"] = static_cast<double>([&] {
    msgs::ClusterResponse response;
    (void)codec::readJson(body, response);
    return response.Results ? response.Results->size() : 0;
  }());
}
BENCHMARK(ReadClusterResponse)->RangeMultiplier(10)->Range(10 << 10, 10 << 20)->Arg(1 << 20);

// A manifest with every database, query router and backup key, padded with keys the reader skips until it
// holds 100 keys or, when given, about that many bytes.
std::string manifest(std::size_t bytes = 0) {
  std::string text = R"(database:
  image: registry.example.com/vexa/server
  imageTag: 10.10
  standbyCount: 2
  name: db1
  user: corvan
  password: "s3cret"
  corvanPassword: "s3cret"
  replUser: repl
  replPassword: "r3pl"
  pgport: 5444
  localeParameter: en_US.UTF-8
  nameserver: 10.0.0.10
  enableHAMode: "Yes"
  enableArchiveMode: "Yes"
  enableMonitorMode: "Yes"
  initdbOpts: --data-checksums
  reuseDataVolume: "No"
  fromBackupFile: ""
  restoreTimestamp: 2019-07-01 10:00:00
  restoreDir: /restore
  restoreBackupId: ""
  restoreData: false
  usePgRestore: false
  initConfigmapVolume: init
  debugMode: "No"
queryrouter:
  enabled: true
  debugMode: "No"
backup:
  enabled: true
  numBackupsToKeep: 3
  schedule: "0 1 * * *"
annotations:
)";
  for (int key = 0; bytes > 0 ? text.size() < bytes : key < 68; ++key) {
    text += "  key" + std::to_string(key) + ": value " + std::to_string(key) + "\n";
  }
  return text;
}

void ReadManifest(benchmark::State& state) {
  const std::string document = manifest();
  for (auto _ : state) {
    cmdline::InputManifest record;
    auto error = codec::readYaml(document, record);
    benchmark::DoNotOptimize(error);
    benchmark::DoNotOptimize(record);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document.size()));
}
BENCHMARK(ReadManifest);

// Large manifests of unknown keys: time and memory must grow with the document and no faster. Run one size
// alone under /usr/bin/time -v for its peak memory.
void ReadLargeManifest(benchmark::State& state) {
  const std::string document = manifest(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    cmdline::InputManifest record;
    auto error = codec::readYaml(document, record);
    benchmark::DoNotOptimize(error);
    benchmark::DoNotOptimize(record);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document.size()));
}
BENCHMARK(ReadLargeManifest)->Arg(1 << 20)->Arg(64 << 20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
