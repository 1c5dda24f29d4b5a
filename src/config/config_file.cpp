// Loading, validating and rewriting the configuration file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "config/config.hpp"
#include "config/config_state.hpp"

namespace kestrova::config {

namespace {

// The public ICE service the product's apps use unless the installation
// names its own servers in "iceServers".
constexpr const char* defaultIceHost = "ice.kestrova.example";
// Both default entries, STUN and TURN, are built with this one user name and the credential below
// it.
constexpr const char* defaultIceUser = "kestrova";
constexpr const char* defaultIceCredential = "kestrova00";

// Defaults puts the info and error files into a fresh node block, and setOptionValue uses all
// three for appenders that name no file. The debug file is therefore used only when the
// configuration lists a "debug" appender without a filename.
constexpr const char* defaultInfoFile = "log/rovuzed.log";
constexpr const char* defaultErrorFile = "log/error.log";
constexpr const char* defaultDebugFile = "log/debug.log";

// Turns a validator's findings into one error text with a line for each finding: {"a", "b"}
// becomes "a\nb", without a trailing newline.
std::string joinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out.push_back('\n');
    out += lines[i];
  }
  return out;
}

// As the system's error texts read in the operators' logs: "open /x: no
// such file or directory".
std::string errnoText() {
  // Reads errno as the failed call left it, so call this before anything else that may set errno.
  std::string text = std::strerror(errno);
  // The cast to unsigned char matters because tolower is undefined for negative values, which a
  // plain char can hold.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// The port rule: an empty text when the port passes.
std::string validatePort(std::int64_t port) {
  // Zero gets its own text because it also stands for a port that was not given. For example, 0
  // gives this reason, 80 and -1 give the next one with the number in it, and 3000 gives an empty
  // text.
  if (port == 0) return "either no value is specified or '0' is specified";
  if (port < 1024) {
    return fmt::format(
        "well-known ports(0-1023) and negative values cannot be specified. port :[{}]", port);
  }
  return {};
}

// Collects every finding rather than stopping at the first, so one start-up attempt shows all that
// is wrong in the block. The LOGDB fields are not checked.
std::vector<std::string> validateDB(const std::optional<ConfigDB>& db) {
  // Must return here, since the checks below dereference the block.
  if (!db) return {"\"DB\" setting is required"};
  std::vector<std::string> errs;
  if (db->DBHost.empty()) errs.emplace_back("\"DB.dbs\" is required");
  if (auto reason = validatePort(db->DBPort); !reason.empty()) {
    errs.push_back(fmt::format("\"DB.dbport\" is invalid: reason:[{}]", reason));
  }
  if (db->DBName.empty()) errs.emplace_back("\"DB.dbname\" is required");
  if (db->DBUser.empty()) errs.emplace_back("\"DB.dbuser\" is required");
  if (db->DBPassword.empty()) errs.emplace_back("\"DB.dbpwd\" is required");
  return errs;
}

// Expects a node already completed by setOptionValue. Findings are gathered in the order of the
// checks, and that is the order in which the joined message lists them.
std::vector<std::string> validateNode(const std::optional<ConfigNode>& node) {
  if (!node) return {"\"node\" setting is required"};
  std::vector<std::string> errs;
  // An empty value passes: "ssl" may be left out, and only an exact "on" makes the certificate and
  // key mandatory.
  if (!node->SSL.empty() && node->SSL != "on" && node->SSL != "off") {
    errs.push_back(
        fmt::format("\"node.ssl\" can be set to either \"on\" or \"off\". value :[{}]", node->SSL));
  }
  if (node->SSL == "on" && (node->SSLCert.empty() || node->SSLKey.empty())) {
    errs.emplace_back(
        "when \"node.ssl\" is \"on\", \"node.sslcert\" and \"node.sslkey\" must be specified");
  }
  // Either a port or a port range is enough. A range given as an empty list passes this check and
  // is then refused below for not having two values.
  if (node->Port.Value == 0 && !node->PortRange) {
    errs.emplace_back("\"node.port\" is required");
  }
  if (node->Port.Value != 0) {
    if (auto reason = validatePort(node->Port); !reason.empty()) {
      errs.push_back(fmt::format("\"node.port\" is invalid: reason:[{}]", reason));
    }
  }
  // May stand beside "port"; when both are given, both are checked.
  if (node->PortRange) {
    const auto& range = *node->PortRange;
    if (range.size() != 2) {
      errs.emplace_back(
          "\"node.portRange\" is invalid. Be sure to specify two values, as shown below. "
          "portRange: [3000, 4000]");
    } else {
      if (auto reason = validatePort(range[0]); !reason.empty()) {
        errs.push_back(fmt::format(
            "the first specification of \"node.portRange\" is invalid: reason:[{}]", reason));
      }
      if (auto reason = validatePort(range[1]); !reason.empty()) {
        errs.push_back(fmt::format(
            "the second specification of \"node.portRange\" is invalid: reason:[{}]", reason));
      }
      // Unsigned distance: two extreme 64-bit values must not overflow.
      std::uint64_t a = static_cast<std::uint64_t>(range[0].Value);
      std::uint64_t b = static_cast<std::uint64_t>(range[1].Value);
      // Subtracts the smaller from the larger, so the two ends may come in either order. [3000,
      // 4000] and [4000, 3000] both give 1000, which passes because only a distance above
      // MaxPortRange is refused; [3000, 4001] gives 1001 and fails. This runs even when
      // validatePort has refused an end, which is why extreme values can reach it.
      std::uint64_t diff = range[0].Value >= range[1].Value ? a - b : b - a;
      if (diff > static_cast<std::uint64_t>(MaxPortRange)) {
        errs.push_back(fmt::format(
            "the port range specification is wrong. Port ranges above {} cannot be specified",
            MaxPortRange));
      }
    }
  }
  // A list in the file replaces the default one whole, so its entries get nothing from the
  // defaults and must each carry all three fields.
  for (std::size_t i = 0; i < node->IceServers.size(); ++i) {
    const auto& ice = node->IceServers[i];
    if (ice.URL.empty()) errs.push_back(fmt::format("\"node.iceServers[{}].url\" is required", i));
    if (ice.Username.empty()) {
      errs.push_back(fmt::format("\"node.iceServers[{}].username\" is required", i));
    }
    if (ice.Credential.empty()) {
      errs.push_back(fmt::format("\"node.iceServers[{}].credential\" is required", i));
    }
  }
  if (node->Log) {
    const auto& appenders = node->Log->Appenders;
    for (std::size_t i = 0; i < appenders.size(); ++i) {
      const auto& a = appenders[i];
      if (a.Category != "info" && a.Category != "debug" && a.Category != "error") {
        errs.push_back(fmt::format("\"node.log.appenders[{}].category\" is invalid: value:[{}]", i,
                                   a.Category));
      }
      // Since setOptionValue has already filled in files for the three known categories, an empty
      // filename here belongs to an unknown category, which then yields two findings.
      if (a.Filename.empty()) {
        errs.push_back(fmt::format("\"node.log.appenders[{}].filename\" is required", i));
      }
    }
  }
  // Only a zero port is refused. validatePort is not used, so a proxy listening on a well-known
  // port such as 80 is accepted.
  if (node->Proxy) {
    if (node->Proxy->Host.empty()) errs.emplace_back("\"proxy.host\" is required");
    if (node->Proxy->Port.Value == 0) {
      errs.emplace_back(
          "\"node.proxy.port\" is invalid: reason:[either no value is specified or '0' is "
          "specified]");
    }
  }
  // Settings beyond the original file format, after its own messages.
  if (!node->EventRoutesFrom.empty() && node->EventRoutesFrom != EventRoutesFromBatchHosts &&
      node->EventRoutesFrom != EventRoutesFromAnyone) {
    errs.push_back(
        fmt::format("\"node.event_routes_from\" can be set to either \"{}\" or \"{}\". value :[{}]",
                    EventRoutesFromBatchHosts, EventRoutesFromAnyone, node->EventRoutesFrom));
  }
  if (!node->InternalListen.empty()) {
    // The parser checks only the form of the address, so the port rule is applied separately:
    // ":80" parses but is then refused as a well-known port.
    auto parsed = ParseListenAddress(node->InternalListen);
    if (parsed.err) {
      errs.push_back(
          fmt::format("\"node.internal_listen\" is invalid: reason:[{}]", parsed.err.Error()));
    } else if (auto reason = validatePort(parsed.value.Port); !reason.empty()) {
      errs.push_back(fmt::format("\"node.internal_listen\" is invalid: reason:[{}]", reason));
    }
  } else if (node->InternalOnly) {
    // The HTTP API would be served nowhere.
    errs.emplace_back("\"node.internal_only\" requires \"node.internal_listen\"");
  }
  return errs;
}

// A timeout of 0 is refused, whereas 0 passes as the maximum number of connections.
bool validateTimeOut(std::int64_t timeout) { return timeout > 0; }
bool validateMaxConnection(std::int64_t n) { return n >= 0; }

std::vector<std::string> validateChatGPT(const std::optional<ConfigChatGPT>& ai) {
  // The block is optional, so its absence is no error.
  if (!ai) return {};
  std::vector<std::string> errs;
  if (!validateTimeOut(ai->TimeOut)) errs.emplace_back("\"ChatGPT.timeout\" is invalid.");
  if (!validateMaxConnection(ai->MaxConnection)) {
    errs.emplace_back("\"ChatGPT.MaxConnection\" is invalid.");
  }
  if (ai->Proxy) {
    if (ai->Proxy->Host.empty()) errs.emplace_back("\"ChatGPT.proxy.host\" is required");
    if (ai->Proxy->Port.Value == 0) {
      errs.emplace_back(
          "\"ChatGPT.proxy.port\" is invalid: reason:[either no value is specified or '0' is "
          "specified]");
    }
  }
  return errs;
}

KTError validate(const ConfigJSON& root) {
  // The braced list runs all three validators before the loop starts, but only the first non-empty
  // result is reported. Findings in "node" thus show up only once "DB" has none.
  for (auto errs : {validateDB(root.DB), validateNode(root.Node), validateChatGPT(root.ChatGPT)}) {
    if (!errs.empty()) return KTError::New(joinLines(errs));
  }
  return {};
}

// Completes the appender list: default files for known categories and
// always an info and an error appender.
void setOptionValue(ConfigJSON& root) {
  if (!root.Node) return;
  // A missing log block and an empty appender list are treated alike.
  if (!root.Node->Log || root.Node->Log->Appenders.empty()) {
    root.Node->Log = ConfigLog{{{"info", defaultInfoFile}, {"error", defaultErrorFile}}};
    return;
  }
  auto& appenders = root.Node->Log->Appenders;
  bool hasInfo = false, hasError = false;
  for (auto& a : appenders) {
    if (a.Filename.empty()) {
      if (a.Category == "info")
        a.Filename = defaultInfoFile;
      else if (a.Category == "debug")
        a.Filename = defaultDebugFile;
      else if (a.Category == "error")
        a.Filename = defaultErrorFile;
    }
    hasInfo = hasInfo || a.Category == "info";
    hasError = hasError || a.Category == "error";
  }
  // Appended after the loop, because growing the vector inside it would invalidate the reference
  // being used. A lone debug appender ends up as three: debug, info, error.
  if (!hasInfo) appenders.push_back({"info", defaultInfoFile});
  if (!hasError) appenders.push_back({"error", defaultErrorFile});
}

Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {{}, KTError::Newf("open {}: {}", path, errnoText())};
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return {{}, KTError::Newf("read {}: {}", path, errnoText())};
  return {ss.str(), {}};
}

// The file's text and what it holds, decoded into a root without defaults.
struct FileContent {
  // Kept beside the root so that Load can decode the same text again over the defaults.
  std::string text;
  ConfigJSON root;
};

Result<FileContent> readFresh(const std::string& path) {
  auto [text, readErr] = readFile(path);
  if (readErr) {
    return {{},
            KTError::Newf("failed load the config file: filePath:[{}] error:[{}]", path,
                          readErr.Error())};
  }
  // The text is moved first and decoded from its new place; the local variable must not be read
  // after this.
  FileContent content{std::move(text), {}};
  if (auto err = support::DecodeRecord(content.text, content.root)) {
    return {{},
            KTError::Newf("invalid JSON file: content:[{}] filePath:[{}] Error: [{}]", content.text,
                          path, err.Error())};
  }
  return {std::move(content), {}};
}

}  // namespace

Result<ConfigJSON> ReadFile(const std::string& path) {
  auto [content, err] = readFresh(path);
  // On error the root is an empty one, so check the error before using or rewriting it.
  return {std::move(content.root), err};
}

ConfigJSON Defaults() {
  ConfigJSON root;
  auto [addresses, err] = GetLocalIpAddress();
  if (err) return root;  // without the machine's addresses nothing is assumed

  ConfigNode node;
  unsigned cpus = std::thread::hardware_concurrency();
  // hardware_concurrency may return 0 when the count is unknown; one core is assumed then.
  node.Cluster = ConfigCluster{static_cast<std::int64_t>(cpus == 0 ? 1 : cpus)};
  // The machine's own addresses count as batch hosts by default. A file that sets "allowBatchHost"
  // replaces them, so it has to list them itself if they are still wanted.
  node.AllowBatchHost = std::move(addresses);
  node.IceServers = {
      {fmt::format("stun:{}:3478", defaultIceHost), defaultIceUser, defaultIceCredential},
      {fmt::format("turn:{}:3478", defaultIceHost), defaultIceUser, defaultIceCredential},
  };
  node.Log = ConfigLog{{{"info", defaultInfoFile}, {"error", defaultErrorFile}}};
  root.Node = std::move(node);
  root.External = ConfigExternal{};
  ConfigChatGPT ai;
  ai.TimeOut = 60;
  root.ChatGPT = ai;
  return root;
}

Result<std::optional<ConfigJSON>> Load(const std::string& path) {
  if (path.empty()) return {std::nullopt, KTError::New("the config path is unspecified")};

  // First a fresh root, to see what the file itself holds.
  auto [content, readErr] = readFresh(path);
  if (readErr) return {std::nullopt, readErr};
  const auto& [text, fresh] = content;
  // Checked on the fresh root because Defaults may supply a node block, which would hide its
  // absence after merging. Both findings are reported together.
  std::vector<std::string> missing;
  if (!fresh.DB) missing.emplace_back("\"DB\" setting is required");
  if (!fresh.Node) missing.emplace_back("\"node\" setting is required");
  if (!missing.empty()) return {std::nullopt, KTError::New(joinLines(missing))};

  // Then over the defaults: keys replace defaults inside each block, lists
  // replace default lists whole. The text decoded once already.
  ConfigJSON root = Defaults();
  (void)support::DecodeRecord(text, root);
  // Has to precede validate, which would otherwise refuse known appenders that merely leave out
  // their filename.
  setOptionValue(root);

  if (auto err = validate(root)) {
    err.AddErrorTrace(
        "the configuration could not be set because the setting value contains an invalid "
        "value: filePath:[{}]",
        path);
    return {std::move(root), err};
  }
  // Has to come before the return below, which moves the root away.
  detail::setInForce(root);
  return {std::move(root), {}};
}

KTError Write(const std::string& path, const ConfigJSON& root) {
  // Written beside the file and renamed over it, so a failure never leaves a
  // truncated configuration behind.
  std::string tmp = path + ".tmp";
  // O_TRUNC clears whatever an interrupted earlier write may have left under this name.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    return KTError::Newf("failed to open the configuration file: path:[{}] error:[{}]", path,
                         fmt::format("open {}: {}", path, errnoText()));
  }
  struct stat st {};
  // Carries the old file's mode over before any content is written, so a 0600 configuration does
  // not become readable to others. Without an old file, 0644 less the umask stays.
  if (::stat(path.c_str(), &st) == 0) ::fchmod(fd, st.st_mode & 07777);

  std::string text =
      support::Encode(support::RecordToJson(root), support::EncodeOptions{.indent = 4});

  const char* p = text.data();
  std::size_t left = text.size();
  KTError err;
  while (left > 0) {
    // A write may take only part of the data: of 5000 bytes it might accept 4096, and the loop
    // goes on with the remaining 904. An interrupted call is simply repeated.
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = KTError::Newf("failed to write configuration.: config:[{}] error:[{}]", text,
                          fmt::format("write {}: {}", path, errnoText()));
      break;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  // Flushed before the rename, so that a crash cannot leave the real name pointing at data that
  // never reached the disk.
  if (!err && ::fsync(fd) != 0) {
    err = KTError::Newf("failed to write configuration.: config:[{}] error:[{}]", text,
                        fmt::format("sync {}: {}", path, errnoText()));
  }
  ::close(fd);
  if (!err && std::rename(tmp.c_str(), path.c_str()) != 0) {
    err = KTError::Newf("failed to write configuration.: config:[{}] error:[{}]", text,
                        fmt::format("rename {}: {}", path, errnoText()));
  }
  // Any failure since the open ends here: the temporary file is removed and the old configuration
  // stays in place.
  if (err) ::unlink(tmp.c_str());
  return err;
}

}  // namespace kestrova::config
