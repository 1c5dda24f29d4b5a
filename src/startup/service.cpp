/*
 * Turns command-line arguments into a systemd operation, or holds the main thread until a stop
 * signal when no operation is asked for. ParseServiceArguments settles the verb, the service name
 * and the user; SystemdService builds the unit name, path and text from that description and
 * carries the verb out through its command runner. Each operation first checks that systemd is
 * running and returns at the first step that fails, so later steps can rely on the earlier ones.
 * RunUntilStopped serves the other path: signals are blocked, the start callback runs, and then
 * the caller sleeps until one arrives.
 */
#include "startup/service.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

// POSIX leaves this declaration to the program; RunCommand hands it on so that the child gets this
// process's environment.
extern char** environ;

namespace kestrova::startup {

namespace {

// ExecStart= takes C-style escapes inside double quotes and expands "%"
// specifiers and "$" variables, so each must be escaped to mean itself.
Result<std::string> quoteExecPath(const std::string& path) {
  std::string out = "\"";
  for (char c : path) {
    // Where char is signed, the bytes of a UTF-8 path are negative and would fall below 0x20
    // without the cast, so a path with accented letters would be refused.
    auto u = static_cast<unsigned char>(c);
    // A line break would end the ExecStart= line and let the rest be read as another directive, so
    // control characters are refused, not escaped.
    if (u < 0x20 || u == 0x7f) {
      return {{}, KTError::Newf("the executable path holds a control character: path:[{}]", path)};
    }
    // The path /opt/a"b%c$d comes out as "/opt/a\"b%%c$$d", outer quotes included.
    if (c == '"' || c == '\\') out.push_back('\\');
    if (c == '%') out.push_back('%');
    if (c == '$') out.push_back('$');
    out.push_back(c);
  }
  out.push_back('"');
  return {out, {}};
}

}  // namespace

bool IsServiceVerb(std::string_view arg) {
  return arg == "start" || arg == "stop" || arg == "restart" || arg == "install" ||
         arg == "uninstall";
}

// The permitted set has no slash, blank or line break: an accepted word stays one path component
// in UnitPath and one value on the User= line.
bool IsValidServiceWord(std::string_view word) {
  for (char c : word) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

ServiceRequest ParseServiceArguments(const std::vector<std::string>& a) {
  ServiceRequest r;
  r.description.Name = ServiceBaseName;
  // With no arguments, or a first one such as "-t" or "Start", isVerb stays false and exitStatus
  // stays -1, and Main goes on to run the server.
  r.isVerb = !a.empty() && IsServiceVerb(a[0]);
  if (!r.isVerb) return r;
  r.verb = a[0];
  if (a.size() < 2) return r;

  ProcessLog("The suffix of the service name has been specified.");
  if (!IsValidServiceWord(a[1])) {
    ProcessLog(
        "Only alphanumeric characters, \"-\", \".\" and \"_\" can be used as suffixes for "
        "service names.");
    // Main looks at exitStatus before isVerb, so a refused word ends the process before systemd is
    // touched.
    r.exitStatus = 1;
    return r;
  }
  // "install web alice" gives the name kestrovaws_web, hence the unit kestrovaws_web.service, and
  // the user alice.
  r.description.Name += "_" + a[1];
  ProcessLog(fmt::format("Execute the operation as service name \"{}\".", r.description.Name));
  // The user is the third argument and counts only for install, so it cannot be given without a
  // suffix; for the other verbs it is ignored.
  if (r.verb == "install" && a.size() >= 3) {
    if (!IsValidServiceWord(a[2])) {
      ProcessLog(
          "Only alphanumeric characters, \"-\", \".\" and \"_\" can be used for user names.");
      r.exitStatus = 1;
      return r;
    }
    r.description.UserName = a[2];
    ProcessLog(fmt::format("Set the service startup user to \"{}\".", r.description.UserName));
  }
  return r;
}

void ProcessLog(std::string_view message) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  // tm_year counts from 1900 and tm_mon from 0, hence the two corrections.
  std::string line =
      fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} {}", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, message);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  // The finished line goes out in one call, because stdio locks the stream per call and pieces
  // written separately could mix with another thread's output.
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

KTError RunCommand(const std::vector<std::string>& argv) {
  if (argv.empty()) return KTError::New("no command given");
  std::vector<char*> cargv;
  // The pointers borrow from argv, which outlives the call; the cast only satisfies the char*
  // signature of the spawn interface, and the null pointer pushed last marks the end of the list.
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  std::string shown;
  for (const auto& a : argv) shown += (shown.empty() ? "" : " ") + a;

  pid_t pid = 0;
  // No shell is involved, so arguments reach the program exactly as given. The error comes back as
  // the return value, not through errno.
  int rc = posix_spawnp(&pid, cargv[0], nullptr, nullptr, cargv.data(), environ);
  if (rc != 0) return KTError::Newf("failed to run \"{}\": {}", shown, std::strerror(rc));
  int status = 0;
  // An interrupted wait is repeated; giving up there would lose the exit status and leave the
  // child unreaped.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR)
      return KTError::Newf("failed to wait for \"{}\": {}", shown, std::strerror(errno));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  if (WIFEXITED(status)) {
    return KTError::Newf("\"{}\" failed: exit status {}", shown, WEXITSTATUS(status));
  }
  // waitpid was called without options, so it reports only children that have ended: one that did
  // not exit was killed by a signal.
  return KTError::Newf("\"{}\" failed: ended by signal {}", shown, WTERMSIG(status));
}

// Passing other paths or another runner lets the operations work without the real unit directory
// or systemctl.
SystemdService::SystemdService(ServiceDescription description, SystemdPaths paths,
                               CommandRunner runner)
    : description_(std::move(description)), paths_(std::move(paths)), runner_(std::move(runner)) {}

std::string SystemdService::UnitPath() const { return paths_.unitDir + "/" + UnitName(); }

Result<std::string> SystemdService::UnitText() const {
  auto [exec, err] = quoteExecPath(description_.Executable);
  if (err) return {{}, err};
  // Restart=always matters because Execute ends with status 0 even after the server fails, which
  // Restart=on-failure would take for a clean end. After= only orders the start; Wants= is what
  // pulls the network target in.
  std::string text = fmt::format(
      "# {display}\n"
      "[Unit]\n"
      "Description={description}\n"
      "After=network-online.target\n"
      "Wants=network-online.target\n"
      "\n"
      "[Service]\n"
      "Type=notify\n"
      "ExecStart={exec}\n"
      "User={user}\n"
      "Restart=always\n"
      "RestartSec=120\n"
      "TimeoutStartSec={startLimit}\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n",
      fmt::arg("display", description_.DisplayName),
      fmt::arg("description", description_.Description), fmt::arg("exec", exec),
      fmt::arg("user", description_.UserName), fmt::arg("startLimit", StartTimeoutSeconds));
  return {text, {}};
}

KTError SystemdService::requireSystemd() const {
  struct stat st {};
  if (::stat(paths_.runtimeMarker.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return KTError::Newf("systemd is not running on this system: [{}] not found",
                         paths_.runtimeMarker);
  }
  return {};
}

KTError SystemdService::systemctl(std::initializer_list<std::string> args) const {
  std::vector<std::string> argv{"systemctl"};
  argv.insert(argv.end(), args.begin(), args.end());
  return runner_(argv);
}

KTError SystemdService::Install() {
  if (auto err = requireSystemd()) return err;
  // Checked again because a description can be built without ParseServiceArguments, and the name
  // goes unescaped into the unit text.
  if (!IsValidServiceWord(description_.UserName)) {
    return KTError::Newf("invalid start-up user: user:[{}]", description_.UserName);
  }
  // The text is built before the file is created, so a refused executable path leaves nothing
  // behind.
  auto [text, textErr] = UnitText();
  if (textErr) return textErr;
  std::string path = UnitPath();
  // O_EXCL makes the existence check and the creation one step: a unit already there is reported,
  // never overwritten.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (errno == EEXIST) return KTError::Newf("Init already exists: {}", path);
    return KTError::Newf("failed to create the unit file: path:[{}] error:[{}]", path,
                         std::strerror(errno));
  }
  ::fchmod(fd, 0644);
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // Saved at once, since close and unlink may change errno before the message is built.
  int writeErrno = errno;
  // close stands on the left of && so that it runs even when the write failed.
  ok = (::close(fd) == 0) && ok;
  // A partly written unit is removed; otherwise the next install would be refused because the file
  // exists.
  if (!ok) {
    ::unlink(path.c_str());
    return KTError::Newf("failed to write the unit file: path:[{}] error:[{}]", path,
                         std::strerror(writeErrno));
  }
  // systemd must read the new file before it is enabled. Enabling links the unit into
  // multi-user.target for the next boot and does not start it now.
  if (auto err = systemctl({"daemon-reload"})) return err;
  return systemctl({"enable", UnitName()});
}

KTError SystemdService::Uninstall() {
  if (auto err = requireSystemd()) return err;
  std::string path = UnitPath();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return KTError::Newf("the service is not installed: unit:[{}]", path);
  }
  // Disabling comes while the unit file still exists; if it fails, the file stays and uninstall
  // can be tried again. The final reload makes systemd drop the removed unit.
  if (auto err = systemctl({"disable", UnitName()})) return err;
  if (::unlink(path.c_str()) != 0) {
    return KTError::Newf("failed to remove the unit file: path:[{}] error:[{}]", path,
                         std::strerror(errno));
  }
  return systemctl({"daemon-reload"});
}

// systemctl waits for the start job, so with Type=notify this returns after READY=1 or once the
// start has failed.
KTError SystemdService::Start() {
  if (auto err = requireSystemd()) return err;
  return systemctl({"start", UnitName()});
}

KTError SystemdService::Stop() {
  if (auto err = requireSystemd()) return err;
  return systemctl({"stop", UnitName()});
}

KTError SystemdService::Restart() {
  if (auto err = requireSystemd()) return err;
  return systemctl({"restart", UnitName()});
}

// The verbs must match those in IsServiceVerb: one missing there never gets here from the command
// line, and one missing here ends as an unknown action.
KTError SystemdService::Control(std::string_view verb) {
  if (verb == "install") return Install();
  if (verb == "uninstall") return Uninstall();
  if (verb == "start") return Start();
  if (verb == "stop") return Stop();
  if (verb == "restart") return Restart();
  return KTError::Newf("Unknown action {}", verb);
}

Result<int> RunUntilStopped(const std::function<void()>& start) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Blocking must come before start(), because new threads inherit the mask; a thread with these
  // signals open could take one with the default action and end the process. The mask is not
  // restored on return, so a second signal stays pending for Drain to notice.
  if (int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) {
    return {0, KTError::Newf("failed to block signals: {}", std::strerror(rc))};
  }
  start();
  int sig = 0;
  while (true) {
    // sigwait takes the pending signal off the queue without a handler and returns its error
    // number directly.
    int rc = sigwait(&set, &sig);
    if (rc == 0) break;
    if (rc != EINTR)
      return {0, KTError::Newf("failed to wait for a signal: {}", std::strerror(rc))};
  }
  return {sig, {}};
}

}  // namespace kestrova::startup
