// Cleaning folders on other machines with GNU parallel, run as doc/many-machines.md and
// the manual page give it. The other machine is this one, reached through
// an sshd the test starts on the loopback address with keys made for the
// test, whose sessions get a home of their own. Once with a shared file
// system (the folders at the same paths on both sides) and once without:
// each folder goes over with rsync, is cleaned in a working folder below the
// other side's home, and its gray3/ and pdf/ come back.
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testkit.h"

namespace {

namespace fs = std::filesystem;
using testkit::tempDir;

using testkit::kCleaned;
using testkit::kPdf;

// The name under which the test's ssh configuration reaches its sshd, as
// doc/many-machines.md names the machines that scan.
const std::string kHost = "scan1";

// Longest a parallel run may take before it is killed, so that the test
// ends even when ssh or rsync waits for something that never comes (ctest
// gives the whole test 300 seconds).
constexpr int kRunSeconds = 200;

std::string quoted(const std::string& s) {
  std::string q = "'";
  for (const char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// A TCP port on 127.0.0.1 that nothing listens on at this moment (another
// process may take it before sshd does; start() tries again then).
int freePort() {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  socklen_t len = sizeof a;
  int port = -1;
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(s);
  return port;
}

bool accepts(int port) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

// An sshd of the test's own on 127.0.0.1 that lets the current user in with
// one key made for the test, and the ssh client configuration that reaches
// it as kHost. Its sessions get remoteHome as their home. The server runs in
// a process group of its own, which is killed when the object goes away
// (a failed assertion included); should the test process die first, the
// kernel sends the server SIGTERM (PR_SET_PDEATHSIG).
class sshServer {
 public:
  sshServer(std::string dir, std::string remoteHome) : dir_(std::move(dir)), remoteHome_(std::move(remoteHome)) {}
  ~sshServer() { stop(); }
  sshServer(const sshServer&) = delete;
  sshServer& operator=(const sshServer&) = delete;

  // Starts the server and logs in once; "" when that worked, otherwise why
  // it cannot run here.
  std::string start();

  // The ssh command that reaches the server, for parallel's --ssh.
  std::string sshCommand() const { return "ssh -F " + quoted(dir_ + "/ssh_config"); }

  // The server's messages so far (sshd -e), and the logins it accepted.
  std::string log() const { return testkit::exists(logPath()) ? testkit::readText(logPath()) : ""; }
  int logins() const {
    int n = 0;
    for (const std::string& line : testkit::lines(log()))
      n += line.find("Accepted publickey for ") != std::string::npos;
    return n;
  }

 private:
  std::string logPath() const { return dir_ + "/sshd.log"; }
  std::string launch(const std::string& sshd, int port, const std::string& user);
  void stop();

  std::string dir_;
  std::string remoteHome_;
  pid_t pid_ = -1;
};

std::string sshServer::start() {
  const std::string sshd = testkit::programPath("sshd", {"/usr/sbin"});
  if (sshd.empty()) {
    return "sshd is not installed (Debian package openssh-server; make test-machines installs it)";
  }
  if (testkit::programPath("ssh").empty() || testkit::programPath("ssh-keygen").empty()) {
    return "ssh or ssh-keygen is not installed (Debian package openssh-client)";
  }
  // NOLINTNEXTLINE(concurrency-mt-unsafe): asked once, before any thread of the test starts
  const passwd* entry = ::getpwuid(::geteuid());
  if (entry == nullptr) return "the current user has no entry in the user database, which sshd needs";
  const std::string user = entry->pw_name;
  // sshd started by root shuts its unprivileged half in this directory.
  // The system's ssh service makes it when it starts; where that never ran
  // (a container, a machine without the service enabled) it is missing.
  struct stat st {};
  if (::geteuid() == 0 && ::stat("/run/sshd", &st) != 0 && ::mkdir("/run/sshd", 0755) != 0) {
    return "sshd needs /run/sshd, which cannot be made";
  }
  std::string out;
  for (const char* key : {"host_key", "client_key"}) {
    if (testkit::shellOutput(
            "ssh-keygen -q -t ed25519 -N '' -C printprep-test -f " + quoted(dir_ + "/" + key) + " </dev/null 2>&1",
            &out) != 0) {
      return "ssh-keygen failed: " + out;
    }
  }
  testkit::writeText(dir_ + "/authorized_keys", testkit::readText(dir_ + "/client_key.pub"));

  std::string why;
  for (int attempt = 0; attempt < 3; ++attempt) {
    const int port = freePort();
    if (port <= 0) return "no free TCP port on 127.0.0.1";
    why = launch(sshd, port, user);
    if (why.empty()) break;
    // Another process took the port between freePort and sshd's bind.
    if (why.find("Address already in use") == std::string::npos) return why;
  }
  if (!why.empty()) return why;

  // BatchMode: never a prompt, which would wait for ever. The server's key
  // is new each run, so it is neither checked nor remembered.
  if (testkit::shellOutput("timeout -k 5 60 " + sshCommand() + " " + kHost + " true </dev/null 2>&1", &out) != 0) {
    return "ssh could not log in to the test's sshd: " + out + "\nsshd said:\n" + log();
  }
  return "";
}

std::string sshServer::launch(const std::string& sshd, int port, const std::string& user) {
  stop();
  const std::string at = dir_ + "/";
  // StrictModes off: the key files sit in a temporary folder whose modes
  // are the test's. No PAM, so that no part of the system's login setup is
  // needed. The other machine's user has a home of its own: sshd would
  // start every session in the home of the user database (parallel puts
  // its working folders below the directory a session starts in), so
  // SetEnv names the other home and ForceCommand starts each command there,
  // through the user's shell as sshd runs any command.
  testkit::writeText(at + "sshd_config", "ListenAddress 127.0.0.1:" + std::to_string(port) +
                                             "\n"
                                             "HostKey \"" +
                                             at +
                                             "host_key\"\n"
                                             "PidFile \"" +
                                             at +
                                             "sshd.pid\"\n"
                                             "AuthorizedKeysFile \"" +
                                             at +
                                             "authorized_keys\"\n"
                                             "AllowUsers " +
                                             user +
                                             "\n"
                                             "PermitRootLogin prohibit-password\n"
                                             "PubkeyAuthentication yes\n"
                                             "PasswordAuthentication no\n"
                                             "KbdInteractiveAuthentication no\n"
                                             "StrictModes no\n"
                                             "UsePAM no\n"
                                             "PrintMotd no\n"
                                             "PrintLastLog no\n"
                                             "X11Forwarding no\n"
                                             // parallel opens as many sessions at once as
                                             // the other machine has CPUs, and warns when
                                             // sshd's defaults (10 starting, 10 per
                                             // connection) would refuse some.
                                             "MaxStartups 200\n"
                                             "MaxSessions 200\n"
                                             "SetEnv HOME=\"" +
                                             remoteHome_ +
                                             "\"\n"
                                             "ForceCommand cd \"$HOME\" && eval \"$SSH_ORIGINAL_COMMAND\"\n"
                                             "LogLevel VERBOSE\n");
  testkit::writeText(at + "ssh_config", "Host " + kHost +
                                            "\n"
                                            "  HostName 127.0.0.1\n"
                                            "  Port " +
                                            std::to_string(port) +
                                            "\n"
                                            "  User " +
                                            user +
                                            "\n"
                                            "  IdentityFile \"" +
                                            at +
                                            "client_key\"\n"
                                            "  IdentitiesOnly yes\n"
                                            "  IdentityAgent none\n"
                                            "  UserKnownHostsFile /dev/null\n"
                                            "  GlobalKnownHostsFile /dev/null\n"
                                            "  StrictHostKeyChecking no\n"
                                            "  BatchMode yes\n"
                                            "  ConnectTimeout 30\n"
                                            "  ServerAliveInterval 15\n"
                                            "  ControlMaster no\n"
                                            "  ControlPath none\n"
                                            "  LogLevel ERROR\n");
  const std::string config = at + "sshd_config";
  const std::string logFile = logPath();
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(125);  // the test is already gone
    const int in = ::open("/dev/null", O_RDONLY);
    const int log = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || log < 0 || ::dup2(in, 0) < 0 || ::dup2(log, 1) < 0 || ::dup2(log, 2) < 0) ::_exit(126);
    // -D: stay in the foreground, so that this is the server's process;
    // -e: messages to standard error, the log. sshd must be started by its
    // absolute path, which it runs again for every connection.
    ::execl(sshd.c_str(), sshd.c_str(), "-D", "-e", "-f", config.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::setpgid(pid, pid);
  pid_ = pid;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return "sshd did not start:\n" + log();
    }
    if (accepts(port)) return "";
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  stop();
  return "sshd did not listen within 30 seconds:\n" + log();
}

void sshServer::stop() {
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int status = 0;
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  pid_ = -1;
}

// Every entry below dir by its path there: its type and permission bits,
// and a file's bytes or a link's target, so that two folders compare whole.
std::map<std::string, std::string> treeOf(const std::string& dir) {
  std::map<std::string, std::string> tree;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string path = it->path().string();
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", st.st_mode & 07777);
    std::string what = std::string(mode) + " ";
    if (S_ISDIR(st.st_mode)) {
      what += "directory";
    } else if (S_ISLNK(st.st_mode)) {
      what += "link to " + fs::read_symlink(path, ec).string();
    } else if (S_ISREG(st.st_mode)) {
      what += "file " + testkit::readText(path);
    } else {
      what += "other";
    }
    tree[fs::relative(it->path(), dir).string()] = what;
  }
  return tree;
}

// "" when the trees are alike, else the paths that differ.
std::string treeDifference(const std::map<std::string, std::string>& got,
                           const std::map<std::string, std::string>& want) {
  std::string diff;
  for (const auto& [path, what] : want) {
    const auto it = got.find(path);
    if (it == got.end()) {
      diff += "\n  missing: " + path;
    } else if (it->second != what) {
      diff += "\n  differs: " + path + " (" + it->second.substr(0, 4) + ", want " + what.substr(0, 4) + ")";
    }
  }
  for (const auto& [path, what] : got) {
    if (!want.contains(path)) diff += "\n  extra: " + path;
  }
  return diff;
}

// Modification times of the files below dir, to see that none was written.
std::map<std::string, std::pair<long, long>> timesOf(const std::string& dir) {
  std::map<std::string, std::pair<long, long>> times;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    struct stat st {};
    if (::lstat(e.path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      times[e.path().string()] = {static_cast<long>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec};
    }
  }
  return times;
}

// "" when every file of before still has its time, else those that do not.
std::string rewritten(const std::map<std::string, std::pair<long, long>>& before,
                      const std::map<std::string, std::pair<long, long>>& after) {
  std::string which;
  for (const auto& [path, time] : before) {
    const auto it = after.find(path);
    if (it == after.end() || it->second != time) which += "\n  " + path;
  }
  return which;
}

// A batch of scanned folders, in the byte order of their names (as the
// shell's */ lists them under LC_ALL=C): one of several pages; one page
// beside a note, which is skipped; a note alone, which gives a document
// without pages; and an empty folder, which gives one too but no gray3/.
// One name holds a blank, which every command line on the way must carry
// intact.
struct folder {
  std::string name;
  std::vector<std::string> pages;
  bool note = false;
};
std::vector<folder> makeFolders(const std::string& parent) {
  std::vector<folder> folders = {
      {"blank", {}, true},
      {"empty", {}, false},
      {"invoice", testkit::sampleNames(), false},
      {"letter 2", {"page-1.jpg"}, true},
  };
  fs::create_directories(parent);
  for (const folder& f : folders) {
    const std::string dir = parent + "/" + f.name;
    fs::create_directory(dir);
    for (const std::string& page : f.pages) {
      fs::copy_file(testkit::samplesDir() + "/" + page, dir + "/" + page);
    }
    if (f.note) testkit::writeText(dir + "/notes.txt", "to be printed twice\n");
  }
  return folders;
}

// The lines parallel --tag --keep-order prints for the folders, each given
// as prefix + name + "/".
std::vector<std::string> taggedLines(const std::vector<folder>& folders, const std::string& prefix) {
  std::vector<std::string> lines;
  for (const folder& f : folders) {
    const std::string arg = prefix + f.name + "/";
    for (const std::string& page : f.pages) lines.push_back(arg + "\t" + kCleaned + arg + "gray3/" + page + ".png");
    lines.push_back(arg + "\t" + kPdf + arg + "pdf/print.pdf");
  }
  return lines;
}

struct parallelRun {
  int status = -1;
  std::string out;
  std::string err;
};

class Machines : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& [tool, package] : {std::pair{"parallel", "parallel"}, std::pair{"timeout", "coreutils"}}) {
      if (testkit::programPath(tool).empty()) {
        GTEST_SKIP() << tool << " is not installed (Debian package " << package << "; make test-machines installs it)";
      }
    }
    fs::create_directories(d_ / "sshd");
    fs::create_directories(d_ / "remote-home");
    fs::create_directories(d_ / "home");
    server_ = std::make_unique<sshServer>(d_ / "sshd", d_ / "remote-home");
    const std::string why = server_->start();
    if (!why.empty()) GTEST_SKIP() << "no second host over ssh: " << why;
  }

  // The tool as the other machine runs it, as one word of a shell command:
  // the built binary by its absolute path (this machine's file system is
  // the other machine's), behind the emulator in a cross build.
  static std::string remoteTool() {
    std::string words;
    for (const std::string& w : testkit::commandFor(PRINTPREP_BINARY, {}))
      words += (words.empty() ? "" : " ") + quoted(w);
    return words;
  }

  // parallel run in cwd with the options and arguments (shell text) given,
  // reaching the test's sshd; its home is a folder of the test's, so that
  // nothing of it lands in the user's.
  parallelRun runParallel(const std::string& cwd, const std::string& options, const std::string& arguments) {
    parallelRun r;
    const std::string errPath = d_ / "parallel.err";
    r.status = testkit::shellOutput("export LC_ALL=C HOME=" + quoted(d_ / "home") + " && cd " + quoted(cwd) +
                                        " && timeout -k 10 " + std::to_string(kRunSeconds) +
                                        " parallel --will-cite --ssh " + quoted(server_->sshCommand()) + " " + options +
                                        " " + arguments + " </dev/null 2>" + quoted(errPath),
                                    &r.out);
    r.err = testkit::exists(errPath) ? testkit::readText(errPath) : "";
    return r;
  }

  // The folders cleaned by a local run each, in dir: what the runs on the
  // other machine must leave, byte for byte.
  static void cleanLocally(const std::string& dir, const std::vector<folder>& folders) {
    for (const folder& f : folders) {
      const testkit::runResult r = testkit::runPrintprep({dir + "/" + f.name});
      ASSERT_EQ(r.exitStatus, 0) << f.name;
    }
  }

  // Declared in this order so that the server stops before its folder goes.
  tempDir d_;
  std::unique_ptr<sshServer> server_;
};

TEST_F(Machines, SharedFileSystemEachFolderCleanedOnTheOtherHostInPlace) {
  const std::vector<folder> folders = makeFolders(d_ / "scans");
  makeFolders(d_ / "reference");
  ASSERT_NO_FATAL_FAILURE(cleanLocally(d_ / "reference", folders));
  const auto inputTimes = timesOf(d_ / "scans");

  // doc/many-machines.md's recipe with the other machine alone, so that every folder
  // goes over ssh, and --keep-order so that the lines come in a known order.
  const std::string scans = d_ / "scans/";
  const parallelRun r = runParallel(d_.path(), "--tag --keep-order --sshlogin " + kHost + " " + remoteTool(),
                                    "::: " + quoted(scans) + "*/");
  ASSERT_EQ(r.status, 0) << r.err << "\nsshd said:\n" << server_->log();
  EXPECT_EQ(testkit::lines(r.out), taggedLines(folders, scans));
  EXPECT_EQ(r.err, "");
  EXPECT_GE(server_->logins(), static_cast<int>(folders.size())) << server_->log();

  EXPECT_EQ(treeDifference(treeOf(d_ / "scans"), treeOf(d_ / "reference")), "");
  EXPECT_EQ(rewritten(inputTimes, timesOf(d_ / "scans")), "");
}

TEST_F(Machines, WithoutSharedFileSystemEachFolderGoesOverAndItsOutputsComeBack) {
  if (testkit::programPath("rsync").empty()) {
    GTEST_SKIP() << "rsync is not installed (Debian package rsync; make test-machines installs it)";
  }
  const std::vector<folder> folders = makeFolders(d_ / "scans");
  makeFolders(d_ / "reference");
  ASSERT_NO_FATAL_FAILURE(cleanLocally(d_ / "reference", folders));
  const auto inputTimes = timesOf(d_ / "scans");

  // doc/many-machines.md's recipe, run where the folders are: each folder goes to a
  // working folder of the run's own below the other machine's home, the
  // tool runs there on it, gray3/ and pdf/ come back beside the inputs, and
  // --cleanup removes everything sent or made there.
  const parallelRun r = runParallel(d_ / "scans",
                                    "--tag --keep-order --sshlogin " + kHost +
                                        " --workdir ... --transferfile {} --return {}/gray3 --return {}/pdf"
                                        " --cleanup " +
                                        remoteTool(),
                                    "::: */");
  ASSERT_EQ(r.status, 0) << r.err << "\nsshd said:\n" << server_->log();
  EXPECT_EQ(testkit::lines(r.out), taggedLines(folders, ""));
  // The one complaint: rsync finds no gray3/ to bring back from the empty
  // folder (the tool makes none where there is nothing to clean).
  for (const std::string& line : testkit::lines(r.err)) {
    EXPECT_TRUE(line.starts_with("empty/\trsync") &&
                (line.find("/empty/gray3") != std::string::npos ||
                 line.find("some files/attrs were not transferred") != std::string::npos))
        << line;
  }
  EXPECT_GE(server_->logins(), static_cast<int>(folders.size())) << server_->log();

  // What came back is what a local run leaves, and nothing else; the inputs
  // were not written.
  EXPECT_EQ(treeDifference(treeOf(d_ / "scans"), treeOf(d_ / "reference")), "");
  EXPECT_EQ(rewritten(inputTimes, timesOf(d_ / "scans")), "");
  // Nothing is left on the other machine.
  EXPECT_EQ(treeDifference(treeOf(d_ / "remote-home"), {}), "");
}

}  // namespace
