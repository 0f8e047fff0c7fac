/*
 * Runs a real mosquitto process for a test. The constructor writes the certificates, a password
 * file and a generated configuration into the temporary folder, starts the program and polls its
 * port until a TCP connection succeeds. What the broker did is then read back from its log file,
 * and the destructor ends the process and waits for it.
 */
#include "fakes/kobra_broker.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace vx::fakes {
namespace {

// Only a TCP connect, closed at once without a TLS handshake. The host must be a dotted IPv4
// address, as inet_pton resolves no names.
bool accepts(const std::string& host, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, host.c_str(), &sa.sin_addr);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

pid_t spawn(const std::vector<std::string>& argv) {
  // Borrows the strings of `argv`, and is filled before fork so that the child has nothing to do
  // but exec.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    execvp(args[0], args.data());
    // Reached only when exec failed. _exit skips the exit handlers and stdio buffers copied from
    // the parent, which would otherwise run or flush twice.
    _exit(127);
  }
  return pid;
}

}  // namespace

// Gives -1 when fork failed or a signal ended the program, and 127 when it could not be executed.
int run_program(const std::vector<std::string>& argv) {
  pid_t pid = spawn(argv);
  if (pid < 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

MosquittoBroker::MosquittoBroker(BrokerOptions options) : options_(std::move(options)) {
  auto dir = folder_.path();
  write_text(dir / "server.crt", options_.server.cert_pem);
  write_text(dir / "server.key", options_.server.key_pem);
  write_text(dir / "clients.crt", options_.client_ca);
  std::ostringstream passwords;
  for (const auto& user : options_.users)
    passwords << user.username << ":" << user.password << "\n";
  write_text(dir / "passwords", passwords.str());
  // Replaces the plain passwords in the file with hashes, in place, which is the form mosquitto
  // reads.
  if (run_program({"mosquitto_passwd", "-U", (dir / "passwords").string()}) != 0) {
    throw std::runtime_error("mosquitto_passwd failed");
  }
  std::ostringstream conf;
  conf << "per_listener_settings false\n"
       << "allow_anonymous false\n"
       << "password_file " << (dir / "passwords").string() << "\n"
       << "persistence false\n"
       << "user root\n"
       << "log_dest file " << (dir / "broker.log").string() << "\n"
       << "log_type all\n"
       << "connection_messages true\n";
  if (!options_.plugin.empty()) {
    conf << "plugin " << options_.plugin << "\n";
    std::string denied;
    // Joins the filters with "|": "a/b" and "c" become "a/b|c", and an empty list is passed as
    // "-".
    for (const auto& t : options_.deny_subscribe) denied += (denied.empty() ? "" : "|") + t;
    conf << "plugin_opt_deny " << (denied.empty() ? std::string("-") : denied) << "\n";
  }
  conf << "listener " << options_.port << " " << options_.host << "\n"
       << "certfile " << (dir / "server.crt").string() << "\n"
       << "keyfile " << (dir / "server.key").string() << "\n"
       << "cafile " << (dir / "clients.crt").string() << "\n"
       << "require_certificate true\n";
  write_text(dir / "mosquitto.conf", conf.str());
  pid_ = spawn({"mosquitto", "-c", (dir / "mosquitto.conf").string()});
  if (pid_ < 0) throw std::runtime_error("mosquitto could not start");
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!accepts(options_.host, options_.port)) {
    int status = 0;
    // Returns 0 while the broker still runs. Its pid means that it has exited and is now reaped,
    // so the pid must not be used again.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("mosquitto exited at start:\n" + log());
    }
    if (std::chrono::steady_clock::now() > deadline)
      throw std::runtime_error("mosquitto did not start");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

MosquittoBroker::~MosquittoBroker() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
}

std::string MosquittoBroker::log() const {
  std::ifstream in(folder_.path() / "broker.log");
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Searches the whole log from its start on each pass, so a line written before the call also
// counts. The first look comes before the deadline check, so a zero limit still gets one.
bool MosquittoBroker::wait_for_log(const std::string& text, std::chrono::milliseconds limit) const {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (log().find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace vx::fakes
