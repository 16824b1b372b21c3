/*
 * Starts a dbus-daemon as a child process with a configuration written to a fresh folder, and ends
 * both with the object. The constructor makes the folder, writes the configuration, forks, and
 * reads the daemon's address from a pipe. Each early return leaves the address empty, and the
 * destructor undoes only what was reached, going by the process id and the folder path. Service
 * files can be added after construction, into the folder that the configuration names.
 */
#include "support/private_bus.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <system_error>

namespace dornix::test {

namespace {

// Escapes the three characters that would break the XML text of a path: "a&b" becomes "a&amp;b".
// Quotes can stay, as the results stand between tags and not in attributes.
std::string xml_text(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// A service file's Exec line: each word quoted, as the bus's own parser reads them.
std::string exec_line(const std::vector<std::string>& argv) {
  // For {"/bin/x", "a\"b"} this gives "/bin/x" "a\"b", so spaces inside a word do not split it.
  std::string line;
  for (const auto& word : argv) {
    if (!line.empty()) line += ' ';
    line += '"';
    for (char c : word) {
      if (c == '"' || c == '\\') line += '\\';
      line += c;
    }
    line += '"';
  }
  return line;
}

}  // namespace

std::string private_bus_config(const std::filesystem::path& socket, const std::filesystem::path& service_dir) {
  // No <standard_session_servicedirs/>, no included system files: what this bus can start is
  // the test's service folder alone.
  return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig>\n"
         "  <type>session</type>\n"
         "  <keep_umask/>\n"
         "  <listen>unix:path=" +
         xml_text(socket.string()) +
         "</listen>\n"
         "  <auth>EXTERNAL</auth>\n"
         "  <servicedir>" +
         xml_text(service_dir.string()) +
         "</servicedir>\n"
         "  <policy context=\"default\">\n"
         "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
         "    <allow eavesdrop=\"true\"/>\n"
         "    <allow own=\"*\"/>\n"
         "  </policy>\n"
         "  <limit name=\"max_incoming_bytes\">1000000000</limit>\n"
         "  <limit name=\"max_outgoing_bytes\">1000000000</limit>\n"
         "  <limit name=\"max_message_size\">1000000000</limit>\n"
         "  <limit name=\"service_start_timeout\">120000</limit>\n"
         "  <limit name=\"max_replies_per_connection\">50000</limit>\n"
         "  <limit name=\"max_match_rules_per_connection\">50000</limit>\n"
         "  <limit name=\"max_names_per_connection\">50000</limit>\n"
         "</busconfig>\n";
}

PrivateBus::PrivateBus() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "dornix-bus-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so `tmpl` holds the real name afterwards. On
  // failure dir_ stays empty and the destructor removes nothing.
  if (::mkdtemp(tmpl.data()) == nullptr) return;
  dir_ = tmpl;
  service_dir_ = dir_ / "services";
  std::error_code ignored;
  std::filesystem::create_directory(service_dir_, ignored);
  const auto config = dir_ / "bus.conf";
  // The temporary stream is flushed and closed at the end of this statement, so the file is
  // complete before the daemon reads it.
  std::ofstream(config) << private_bus_config(dir_ / "socket", service_dir_);

  // Both ends close on exec. Only the copy on descriptor 3 reaches the daemon, because dup2 clears
  // that flag on the copy; when the pipe already sits on 3, the flag is cleared by hand.
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return;
  const std::string config_arg = "--config-file=" + config.string();
  pid_ = ::fork();
  if (pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);  // no daemon outlives a test that was killed
    // The address comes on descriptor 3; standard output, which activated services inherit,
    // goes nowhere, so that no full pipe ever blocks one of them.
    if (out[1] == 3) {
      ::fcntl(3, F_SETFD, 0);
    } else {
      ::dup2(out[1], 3);
    }
    const int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) ::dup2(null, STDOUT_FILENO);
    ::execlp("dbus-daemon", "dbus-daemon", config_arg.c_str(), "--nofork", "--print-address=3",
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  if (pid_ < 0) {
    ::close(out[0]);
    return;
  }
  // The daemon prints its address once it listens; wait for it a bounded time.
  pollfd p{out[0], POLLIN, 0};
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    // Waiting in slices of 200 ms lets the loop look at the deadline again after a timeout or an
    // interrupted call.
    if (::poll(&p, 1, 200) <= 0) continue;
    char buffer[256];
    const ssize_t n = ::read(out[0], buffer, sizeof buffer);
    // End of file means that no process holds the write end any more, as when exec failed and the
    // child left with 127. This is why the parent closes its own write end first.
    if (n <= 0) break;
    line.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  // Without a line feed the address may be cut short, so it is dropped and address_ stays empty.
  if (auto end = line.find('\n'); end != std::string::npos) address_ = line.substr(0, end);
}

PrivateBus::~PrivateBus() {
  // The test for a positive id matters: kill with -1, the value when nothing was started, would
  // signal every process the user may signal. waitpid then collects the child, so the folder goes
  // only after the daemon has ended.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  if (!dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
}

void PrivateBus::add_service(const std::string& name, const std::vector<std::string>& argv) const {
  std::ofstream(service_dir_ / (name + ".service"))
      << "[D-BUS Service]\nName=" << name << "\nExec=" << exec_line(argv) << "\n";
}

}  // namespace dornix::test
