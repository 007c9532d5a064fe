// The built vexactl against TLS servers that no one here wrote, each started by the test on 127.0.0.1:
// openssl s_server limited to TLS 1.2 and to TLS 1.3, gnutls-serv, and nginx terminating mutual TLS in front
// of `vexa-sandbox --plain`. RSA-2048 and ECDSA P-256 keys on both sides, intermediate CAs in the server's
// chain and in the client's certificate file, a CA file with several CAs, URLs by name and by address.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "tests/e2e/process.h"

namespace vexa::e2e {
namespace {

using namespace std::chrono_literals;

// The openssl and gnutls tests serve this text as the file "version", and vexactl must turn it
// into kVersionOutput. The nginx test expects the same output from the sandbox's own answer, so a
// new version number has to change in both strings.
const std::string kVersionAnswer = R"({"Version":"1.0.2","Code":"ok","Msg":""})";
const std::string kVersionOutput = "vexa-operator client version 1.0.2\nvexa-operator version 1.0.2\n";
// The gnutls script calls ip and gnutls-serv by bare name, so this PATH has to cover the
// directories that hold them.
const std::string kPath = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";

bool have(const std::string& program) { return std::filesystem::exists(program); }

// A port on 127.0.0.1 that was free a moment ago.
int freePort() {
  const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // sin_port stays 0, which makes bind pick an unused port; getsockname then writes the chosen one
  // back into the same struct.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ::bind(probe, reinterpret_cast<sockaddr*>(&address), size);
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(probe);
  return ntohs(address.sin_port);
}

// Polls until a TCP connect succeeds, which shows a listener but says nothing about its TLS setup.
// With 200 tries and 50 ms between them, a port that refuses at once gives false after about 10
// seconds.
bool accepts(int port) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    // Each try takes a new socket, because reusing one after a failed connect is not portable.
    const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected = ::connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(probe);
    if (connected) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// The certificates are made once and shared by all tests of the suite, which also use the one
// scratch directory as working directory. Files that a test leaves there are seen by the next.
class Interop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    scratch_ = std::make_unique<ScratchDirectory>();
    const Outcome made = runProgram(
        "/bin/sh", {std::string(VEXA_SOURCE_DIR) + "/tests/e2e/interop_pki.sh", scratch_->path().string()},
        scratch_->path(), {kPath});
    ASSERT_EQ(made.status, 0) << made.out << made.err;
    // The temporary stream is closed at the end of the statement, so the content is on file before
    // a server opens it.
    std::ofstream(scratch_->path() / "version") << kVersionAnswer;
    std::ofstream(scratch_->path() / ".vexaconfig") << "";
    // The same words as CREDENTIAL_PASSPHRASE in environment(): the sandbox gets them through this
    // file, vexactl through its environment. Change both together.
    std::ofstream(scratch_->path() / "passphrase") << "interop passphrase\n";
  }
  static void TearDownTestSuite() { scratch_.reset(); }

  // Dereferences scratch_, so this and everything built on it work only between SetUpTestSuite and
  // TearDownTestSuite.
  static std::filesystem::path dir() { return scratch_->path(); }
  static std::string file(const std::string& name) { return (dir() / name).string(); }

  // vexactl with everything in the environment: the CA file of several CAs, the client's chain and key.
  static std::vector<std::string> environment(const std::string& url, const std::string& clientKey) {
    return {kPath,
            "APISERVER_URL=" + url,
            "NAMESPACE=vexa",
            "APISERVER_CA_CERT=" + file("cas.pem"),
            "APISERVER_CLIENT_CERT=" + file("client-" + clientKey + "-chain.pem"),
            "APISERVER_CLIENT_KEY=" + file("client-" + clientKey + "-key.pem"),
            "CREDENTIAL_PASSPHRASE=interop passphrase"};
  }
  static Outcome vexactl(const std::vector<std::string>& words, const std::string& url,
                         const std::string& clientKey) {
    return runProgram(VEXACTL_BINARY, words, dir(), environment(url, clientKey));
  }

 private:
  static inline std::unique_ptr<ScratchDirectory> scratch_;
};

TEST_F(Interop, OpensslServerWithOneProtocolVersion) {
  if (!have("/usr/bin/openssl")) GTEST_SKIP() << "openssl is not installed (scripts/deps --dev)";
  struct Case {
    std::string version;  // the s_server switch
    std::string serverKey;
    std::string clientKey;
    std::string host;
  };
  // Each protocol version meets both key types on both sides and both forms of host. The key types
  // differ within a TLS 1.2 case and match within a TLS 1.3 case.
  const Case cases[] = {
      {"-tls1_2", "rsa", "ec", "localhost"},
      {"-tls1_2", "ec", "rsa", "127.0.0.1"},
      {"-tls1_3", "rsa", "rsa", "127.0.0.1"},
      {"-tls1_3", "ec", "ec", "localhost"},
  };
  // Each case starts its own server. The exec replaces the shell, so the process that
  // BackgroundProgram started becomes openssl itself, and -Verify makes the client certificate
  // mandatory.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version + " server " + c.serverKey + " client " + c.clientKey + " " + c.host);
    // -WWW serves files from the working directory: GET /version answers the file "version".
    BackgroundProgram server(
        "/bin/sh",
        {"-c", "cd '" + dir().string() + "' && exec openssl s_server -WWW -accept 127.0.0.1:0 " + c.version +
                   " -cert server-" + c.serverKey + ".pem -cert_chain inter-" + c.serverKey +
                   ".pem -key server-" + c.serverKey + "-key.pem -CAfile cas.pem -Verify 4"});
    const std::string accept = server.waitForLine("ACCEPT");
    ASSERT_NE(accept.rfind(':'), std::string::npos) << accept;
    const std::string port = accept.substr(accept.rfind(':') + 1);
    const Outcome version = vexactl({"version"}, "https://" + c.host + ":" + port, c.clientKey);
    EXPECT_EQ(version.out, kVersionOutput) << version.err;
    EXPECT_EQ(version.status, 0);
  }
}

TEST_F(Interop, GnutlsServer) {
  // bash is required by name because the script waits for the port through /dev/tcp, which a plain
  // sh need not have.
  if (!have("/usr/bin/gnutls-serv") || !have("/usr/bin/unshare") || !have("/usr/bin/bash"))
    GTEST_SKIP() << "gnutls-serv or unshare is not installed (scripts/deps --dev)";
  // gnutls-serv listens on every address it has; in a network namespace of its own that is 127.0.0.1 alone,
  // and vexactl runs in the same namespace.
  const std::string script = R"(
    ip link set lo up || exit 90
    gnutls-serv --http --httpdata=version -p 8443 --require-client-cert --x509cafile=cas.pem \
      --x509certfile="server-$1-chain.pem" --x509keyfile="server-$1-key.pem" >gnutls-serv.log 2>&1 &
    server=$!
    for _ in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/8443) 2>/dev/null && break; sleep 0.05; done
    "$0" version
    status=$?
    kill "$server"
    exit "$status"
  )";
  struct Case {
    std::string serverKey;
    std::string clientKey;
    std::string host;
  };
  // Both cases can use the fixed port 8443, since each unshare -n creates a fresh network
  // namespace.
  const Case cases[] = {{"rsa", "ec", "127.0.0.1"}, {"ec", "rsa", "localhost"}};
  for (const Case& c : cases) {
    SCOPED_TRACE("server " + c.serverKey + " client " + c.clientKey + " " + c.host);
    // After bash -c SCRIPT the next word becomes $0 and the one after it $1, so "$0" runs vexactl
    // and $1 picks the server's key files. The script saves vexactl's status before it kills the
    // server, and exits with it.
    const Outcome version =
        runProgram("/usr/bin/unshare", {"-n", "/usr/bin/bash", "-c", script, VEXACTL_BINARY, c.serverKey},
                   dir(), environment("https://" + c.host + ":8443", c.clientKey));
    // 90 is the script's own code for a loopback interface that would not come up. The skip leaves
    // the whole test, not just this case.
    if (version.status == 90) GTEST_SKIP() << "no network namespace here: " << version.err;
    EXPECT_EQ(version.out, kVersionOutput) << version.err;
    EXPECT_EQ(version.status, 0);
  }
}

// nginx terminating mutual TLS as a reverse proxy in front of the plain sandbox, the way apiservers are often
// deployed.
class NginxFront {
 public:
  NginxFront(const std::filesystem::path& dir, const std::string& serverKey, const std::string& backend)
      : port_(freePort()) {
    const std::string d = dir.string();
    // One directory for each server key keeps the configuration, pid file and logs of the two
    // fronts apart.
    std::filesystem::create_directories(dir / ("nginx-" + serverKey));
    const std::string prefix = d + "/nginx-" + serverKey;
    // "daemon off" keeps nginx in the foreground as the process BackgroundProgram started. The
    // temp paths all lie under the prefix, so nginx needs no write access to system directories.
    std::ofstream(prefix + "/nginx.conf")
        << "daemon off;\nworker_processes 1;\npid " << prefix << "/nginx.pid;\nerror_log " << prefix
        << "/error.log;\nevents { worker_connections 64; }\nhttp {\n  access_log off;\n"
        << "  client_body_temp_path " << prefix << "/body;\n  proxy_temp_path " << prefix << "/proxy;\n"
        << "  fastcgi_temp_path " << prefix << "/fastcgi;\n  uwsgi_temp_path " << prefix << "/uwsgi;\n"
        << "  scgi_temp_path " << prefix << "/scgi;\n"
        << "  server {\n    listen 127.0.0.1:" << port_ << " ssl;\n    server_name localhost;\n"
        << "    ssl_certificate " << d << "/server-" << serverKey << "-chain.pem;\n"
        << "    ssl_certificate_key " << d << "/server-" << serverKey << "-key.pem;\n"
        << "    ssl_client_certificate " << d << "/cas.pem;\n    ssl_verify_client on;\n"
        << "    ssl_verify_depth 4;\n"
        << "    location / { proxy_pass " << backend << "; proxy_http_version 1.1; }\n  }\n}\n";
    // The configuration must be complete by now, as nginx reads it on start. -e names the error
    // log for messages that come before the configuration is parsed.
    server_ = std::make_unique<BackgroundProgram>(
        "/usr/sbin/nginx",
        std::vector<std::string>{"-p", prefix, "-e", prefix + "/error.log", "-c", prefix + "/nginx.conf"});
    ready_ = accepts(port_);
  }
  // False when nothing accepted a connection on the port in time; check it before using port().
  bool ready() const { return ready_; }
  int port() const { return port_; }

 private:
  // Set in the initializer list, because the constructor body writes the number into nginx.conf.
  int port_;
  std::unique_ptr<BackgroundProgram> server_;
  bool ready_ = false;
};

TEST_F(Interop, WholeTourThroughNginxInFrontOfThePlainSandbox) {
  if (!have("/usr/sbin/nginx")) GTEST_SKIP() << "nginx is not installed (scripts/deps --dev)";
  BackgroundProgram sandbox(VEXA_SANDBOX_BINARY, {"--plain", "--listen", "127.0.0.1:0", "--passphrase-file",
                                                  file("passphrase"), "--settle", "0"});
  const std::string listening = sandbox.waitForLine("listening on");
  const std::size_t at = listening.find("http://");
  ASSERT_NE(at, std::string::npos) << listening;
  const std::string backend = listening.substr(at);

  struct Case {
    std::string serverKey;
    std::string clientKey;
    std::string host;
    std::string cluster;
  };
  // Both cases talk to the one sandbox, each through its own nginx and with its own cluster name.
  const Case cases[] = {{"rsa", "ec", "localhost", "db1"}, {"ec", "rsa", "127.0.0.1", "db2"}};
  for (const Case& c : cases) {
    SCOPED_TRACE("server " + c.serverKey + " client " + c.clientKey + " " + c.host);
    NginxFront front(dir(), c.serverKey, backend);
    ASSERT_TRUE(front.ready()) << "nginx did not start";
    const std::string url = "https://" + c.host + ":" + std::to_string(front.port());
    const auto run = [&](const std::vector<std::string>& words) { return vexactl(words, url, c.clientKey); };

    // Drops the file of the previous case, so the line checked below comes from this create. A
    // missing file is no error for remove.
    std::filesystem::remove(dir() / ".zelmoserverpass");
    const Outcome created =
        run({"create", "cluster", c.cluster, "-f", std::string(VEXA_SOURCE_DIR) + "/examples/db1.yaml"});
    EXPECT_EQ(created.status, 0) << created.out << created.err;
    EXPECT_TRUE(created.out.starts_with("Creating cluster [" + c.cluster +
                                        "] in namespace [vexa] with master and [2] standbys ..."))
        << created.out;
    std::ifstream passwords(dir() / ".zelmoserverpass");
    std::string line;
    std::getline(passwords, line);
    EXPECT_TRUE(line.starts_with("vexa:zelmo:")) << line;

    // The name is searched with its quotes, so "db1" would not match inside "db10".
    const Outcome shown = run({"show", "cluster", c.cluster, "-o", "json"});
    EXPECT_EQ(shown.status, 0) << shown.out << shown.err;
    EXPECT_NE(shown.out.find("\"" + c.cluster + "\""), std::string::npos) << shown.out;
    EXPECT_EQ(run({"scale", "cluster", c.cluster, "-c", "3"}).out,
              "Cluster " + c.cluster + " scaled to 3 standbys\n");
    const Outcome backup = run({"backup", "cluster", c.cluster});
    // Fatal, unlike most checks here, because the backup's id is read from this output and the
    // steps below need it.
    ASSERT_EQ(backup.status, 0) << backup.out << backup.err;
    std::istringstream words(backup.out);
    std::string first, id;
    words >> first >> id;
    EXPECT_EQ(first, "Backup");
    // Compares the whole output, so the listing must hold this one backup and nothing else.
    EXPECT_EQ(run({"show", "backups", c.cluster}).out, id + "  krel  now  completed\n");
    EXPECT_EQ(run({"restore", "cluster", c.cluster, "-i", id}).out,
              "Cluster " + c.cluster + " restored from backup " + id + "\n");
    EXPECT_EQ(
        run({"delete", "cluster", c.cluster}).out,
        "Deleting cluster [" + c.cluster + "] in namespace [vexa] ...\nCluster " + c.cluster + " deleted\n");
    EXPECT_EQ(run({"version"}).out, kVersionOutput);
  }
}

}  // namespace
}  // namespace vexa::e2e
