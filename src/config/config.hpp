// The configuration file: its records, loading with defaults and
// validation, write-back, and the accessors through which every other
// folder reads the settings.
//
// The configuration in force starts as the defaults, is replaced once by a
// successful Load during start-up and is only read afterwards, so readers
// take no lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.hpp"
#include "support/kt_error.hpp"
#include "support/record.hpp"

namespace kestrova::config {

using support::JsonNumber;
using support::OmitEmpty;

struct ConfigDB {
  std::string DBHost;
  JsonNumber DBPort;
  std::string DBName;
  std::string DBUser;
  std::string DBPassword;
  std::string LOGDBHost;
  JsonNumber LOGDBPort;
  std::string LOGDBName;
  std::string LOGDBUser;
  std::string LOGDBPassword;
  KT_RECORD(ConfigDB, KT_FIELD(DBHost, "dbs"), KT_FIELD(DBPort, "dbport"),
            KT_FIELD(DBName, "dbname"), KT_FIELD(DBUser, "dbuser"), KT_FIELD(DBPassword, "dbpwd"),
            KT_FIELD(LOGDBHost, "logdbs"), KT_FIELD(LOGDBPort, "logdbport"),
            KT_FIELD(LOGDBName, "logdbname"), KT_FIELD(LOGDBUser, "logdbuser"),
            KT_FIELD(LOGDBPassword, "logdbpwd"))
};

struct ConfigBasicAuthorization {
  std::string UserName;
  std::string Password;
  KT_RECORD(ConfigBasicAuthorization, KT_FIELD(UserName, "username"),
            KT_FIELD(Password, "password"))
};

// The main web application.
struct configWebServer {
  std::string Url;
  std::optional<ConfigBasicAuthorization> BasicAuth;
  KT_RECORD(configWebServer, KT_FIELD(Url, "url"), KT_FIELD(BasicAuth, "basicauth", OmitEmpty))
};

struct ConfigIceServer {
  std::string URL;
  std::string Username;
  std::string Credential;
  KT_RECORD(ConfigIceServer, KT_FIELD(URL, "url"), KT_FIELD(Username, "username"),
            KT_FIELD(Credential, "credential"))
};

// APNs credentials; cert, key, gateway and port are kept for the file's sake.
struct ConfigIPhone {
  std::string Cert;
  std::string Key;
  std::string Gateway;
  JsonNumber Port;
  std::string AuthKey;
  std::string KeyID;
  std::string TeamID;
  std::string Topic;
  KT_RECORD(ConfigIPhone, KT_FIELD(Cert, "cert", OmitEmpty), KT_FIELD(Key, "key", OmitEmpty),
            KT_FIELD(Gateway, "gateway", OmitEmpty), KT_FIELD(Port, "port", OmitEmpty),
            KT_FIELD(AuthKey, "authkey", OmitEmpty), KT_FIELD(KeyID, "keyid", OmitEmpty),
            KT_FIELD(TeamID, "teamid", OmitEmpty), KT_FIELD(Topic, "topic", OmitEmpty))
};

// FCM: the path of the service-account JSON file.
struct ConfigAndroid {
  std::string Credentials;
  KT_RECORD(ConfigAndroid, KT_FIELD(Credentials, "credentials"))
};

struct ConfigCluster {
  JsonNumber Core;
  KT_RECORD(ConfigCluster, KT_FIELD(Core, "core"))
};

struct ConfigLogAppender {
  std::string Category;
  std::string Filename;
  KT_RECORD(ConfigLogAppender, KT_FIELD(Category, "category"), KT_FIELD(Filename, "filename"))
};

struct ConfigLog {
  std::vector<ConfigLogAppender> Appenders;
  KT_RECORD(ConfigLog, KT_FIELD(Appenders, "appenders"))
};

struct ConfigProxy {
  std::string Host;
  JsonNumber Port;
  std::optional<ConfigBasicAuthorization> BasicAuth;
  KT_RECORD(ConfigProxy, KT_FIELD(Host, "host"), KT_FIELD(Port, "port"),
            KT_FIELD(BasicAuth, "basicauth", OmitEmpty))
};

// What one client may hold of the server: time limits on a connection that
// has not sent a whole request header yet, and the bound of the background
// task queue. 0 or absent: the default (see Limits below).
struct ConfigLimits {
  JsonNumber HeaderTimeout;        // seconds to read a request's header
  JsonNumber IdleTimeout;          // seconds a keep-alive connection waits for its next request
  JsonNumber TLSHandshakeTimeout;  // seconds for the TLS handshake
  JsonNumber TaskQueue;            // tasks waiting for a worker before new work is refused
  JsonNumber DBIdleConnections;    // database connections kept open between uses
  std::string IOUring;             // "off": socket writes one system call each
  JsonNumber DrainTimeout;         // seconds a stop waits for the work under way
  JsonNumber RequestTimeout;       // seconds for a request's whole header and body
  JsonNumber BodyParseMB;          // MiB one request body's parse may use
  JsonNumber BodiesInFlightMB;     // MiB of bodies being read and parsed at once
  JsonNumber AuthTimeout;          // seconds a WebSocket has to authenticate
  JsonNumber PeerBackoff;          // seconds a peer that timed out is first left alone
  JsonNumber PeerBackoffMax;       // ... at most, doubling from PeerBackoff
  JsonNumber TraceFilesPerSecond;  // trace files written per second at most
  JsonNumber TraceDiskMB;          // MiB the trace folder may hold
  JsonNumber DBOutageRetry;        // seconds accepted events retry an unreachable database
  KT_RECORD(ConfigLimits, KT_FIELD(HeaderTimeout, "header_timeout", OmitEmpty),
            KT_FIELD(IdleTimeout, "idle_timeout", OmitEmpty),
            KT_FIELD(TLSHandshakeTimeout, "tls_handshake_timeout", OmitEmpty),
            KT_FIELD(TaskQueue, "task_queue", OmitEmpty),
            KT_FIELD(DBIdleConnections, "db_idle_connections", OmitEmpty),
            KT_FIELD(IOUring, "io_uring", OmitEmpty),
            KT_FIELD(DrainTimeout, "drain_timeout", OmitEmpty),
            KT_FIELD(RequestTimeout, "request_timeout", OmitEmpty),
            KT_FIELD(BodyParseMB, "body_parse_mb", OmitEmpty),
            KT_FIELD(BodiesInFlightMB, "bodies_in_flight_mb", OmitEmpty),
            KT_FIELD(AuthTimeout, "auth_timeout", OmitEmpty),
            KT_FIELD(PeerBackoff, "peer_backoff", OmitEmpty),
            KT_FIELD(PeerBackoffMax, "peer_backoff_max", OmitEmpty),
            KT_FIELD(TraceFilesPerSecond, "trace_files_per_second", OmitEmpty),
            KT_FIELD(TraceDiskMB, "trace_disk_mb", OmitEmpty),
            KT_FIELD(DBOutageRetry, "db_outage_retry", OmitEmpty))
};

// This server.
struct ConfigNode {
  std::string SSL;
  std::string SSLCert;
  std::string SSLCa;
  std::string SSLKey;
  std::string IPAddr;
  JsonNumber Port;
  std::optional<std::vector<JsonNumber>> PortRange;  // an empty list counts as given
  std::vector<ConfigIceServer> IceServers;
  std::vector<std::string> AllowBatchHost;
  std::optional<ConfigIPhone> IPhone;
  std::optional<ConfigAndroid> Android;
  std::optional<ConfigCluster> Cluster;
  std::optional<ConfigLog> Log;
  std::optional<ConfigProxy> Proxy;
  std::optional<ConfigLimits> Limits;
  // Who may call the routes that the main application and the peer servers
  // call with a user's session: "batch_hosts" (empty) or "anyone".
  std::string EventRoutesFrom;
  // "address:port" of a second, plain-HTTP listener for the HTTP API,
  // /metrics and /health; empty: none.
  std::string InternalListen;
  // With InternalListen: the public listener no longer serves what only
  // machines call (see routes::HttpRoutes).
  bool InternalOnly = false;
  KT_RECORD(ConfigNode, KT_FIELD(SSL, "ssl", OmitEmpty), KT_FIELD(SSLCert, "sslcert", OmitEmpty),
            KT_FIELD(SSLCa, "sslca", OmitEmpty), KT_FIELD(SSLKey, "sslkey", OmitEmpty),
            KT_FIELD(IPAddr, "ipaddr", OmitEmpty), KT_FIELD(Port, "port", OmitEmpty),
            KT_FIELD(PortRange, "portRange", OmitEmpty),
            KT_FIELD(IceServers, "iceServers", OmitEmpty),
            KT_FIELD(AllowBatchHost, "allowBatchHost", OmitEmpty),
            KT_FIELD(IPhone, "iphone", OmitEmpty), KT_FIELD(Android, "android", OmitEmpty),
            KT_FIELD(Cluster, "cluster", OmitEmpty), KT_FIELD(Log, "log", OmitEmpty),
            KT_FIELD(Proxy, "proxy", OmitEmpty), KT_FIELD(Limits, "limits", OmitEmpty),
            KT_FIELD(EventRoutesFrom, "event_routes_from", OmitEmpty),
            KT_FIELD(InternalListen, "internal_listen", OmitEmpty),
            KT_FIELD(InternalOnly, "internal_only", OmitEmpty))
};

// The main server's real-time service, overriding what its URL says.
struct ConfigMainServerNode {
  std::string URL;
  std::string Ssl;
  JsonNumber Port;
  KT_RECORD(ConfigMainServerNode, KT_FIELD(URL, "url", OmitEmpty), KT_FIELD(Ssl, "ssl", OmitEmpty),
            KT_FIELD(Port, "port", OmitEmpty))
};

struct ConfigNodeConnections {
  std::string URL;
  std::string Ssl;
  JsonNumber Port;
  KT_RECORD(ConfigNodeConnections, KT_FIELD(URL, "url", OmitEmpty), KT_FIELD(Ssl, "ssl", OmitEmpty),
            KT_FIELD(Port, "port", OmitEmpty))
};

// Federation (network separation).
struct ConfigExternal {
  std::string MainServerURL;
  std::optional<ConfigMainServerNode> MainServerNode;
  std::string Realtimeurl;
  std::string ExternalMobileURL;
  std::string PushNotification;
  std::string DownloadFile;
  std::string UploadFile;
  std::string TerminalAuth;
  std::vector<ConfigNodeConnections> NodeConnections;
  KT_RECORD(ConfigExternal, KT_FIELD(MainServerURL, "main_server_url", OmitEmpty),
            KT_FIELD(MainServerNode, "main_server_node", OmitEmpty),
            KT_FIELD(Realtimeurl, "realtimeurl", OmitEmpty),
            KT_FIELD(ExternalMobileURL, "external_mobile_url", OmitEmpty),
            KT_FIELD(PushNotification, "pushNotification", OmitEmpty),
            KT_FIELD(DownloadFile, "download_file", OmitEmpty),
            KT_FIELD(UploadFile, "upload_file", OmitEmpty),
            KT_FIELD(TerminalAuth, "terminal_auth", OmitEmpty),
            KT_FIELD(NodeConnections, "node_connections", OmitEmpty))
};

// The AI relay.
struct ConfigChatGPT {
  JsonNumber TimeOut;
  JsonNumber MaxConnection;
  std::optional<ConfigProxy> Proxy;
  // The hosted services the relay recognises by the API URL's host; empty:
  // the built-in domain (see GetUlmarDomain, GetAzureOpenAIDomain).
  std::string UlmarDomain;
  std::string AzureOpenAIDomain;
  KT_RECORD(ConfigChatGPT, KT_FIELD(TimeOut, "timeout", OmitEmpty),
            KT_FIELD(MaxConnection, "maxconnection", OmitEmpty),
            KT_FIELD(Proxy, "proxy", OmitEmpty),
            KT_FIELD(UlmarDomain, "ulmar_domain", OmitEmpty),
            KT_FIELD(AzureOpenAIDomain, "azure_openai_domain", OmitEmpty))
};

// The root of the file. An absent block is nullopt.
struct ConfigJSON {
  std::optional<ConfigDB> DB;
  std::optional<configWebServer> Server;
  std::optional<ConfigNode> Node;
  std::optional<ConfigExternal> External;
  std::optional<ConfigChatGPT> ChatGPT;
  KT_RECORD(ConfigJSON, KT_FIELD(DB, "DB"), KT_FIELD(Server, "server"), KT_FIELD(Node, "node"),
            KT_FIELD(External, "external", OmitEmpty), KT_FIELD(ChatGPT, "ChatGPT"))
};

// A server's real-time service worked out from a URL: URL is the host.
struct ConnectInfo {
  std::string URL;
  bool Ssl = false;
  JsonNumber Port;
  KT_RECORD(ConnectInfo, KT_FIELD(URL, "URL"), KT_FIELD(Ssl, "Ssl"), KT_FIELD(Port, "Port"))
};

// The port used when a server URL names none, whatever its scheme.
inline constexpr std::int64_t DefaultServerPort = 3000;
// The widest port range "portRange" may span.
inline constexpr std::int64_t MaxPortRange = 1000;

// Reads, completes and validates the file. The root is returned once the
// file was read, parsed and holds both "DB" and "node", also beside a
// validation error (start-up then opens the logs it names before
// reporting). Only a valid root becomes the configuration in force.
Result<std::optional<ConfigJSON>> Load(const std::string& path);
// What the file itself holds, without the defaults: for rewriting it.
Result<ConfigJSON> ReadFile(const std::string& path);
// Rewrites the file (four-space indent, keys in file order), atomically:
// a failure leaves the old file as it was.
KTError Write(const std::string& path, const ConfigJSON& root);

// The configuration in force.
const ConfigJSON& Get();
const std::optional<ConfigDB>& GetDB();
const std::optional<configWebServer>& GetWebServer();
// Copies with every optional sub-block present (empty when absent), so
// callers read nested fields without checking.
ConfigNode GetNode();
ConfigExternal GetExternal();

// node.limits with the defaults filled in.
struct Limits {
  std::chrono::seconds HeaderTimeout{60};  // as nginx's client_header_timeout
  std::chrono::seconds IdleTimeout{75};    // as nginx's keepalive_timeout
  std::chrono::seconds TLSHandshakeTimeout{60};
  std::size_t TaskQueue = 10000;
  // Kept within the pool's connection lifetime; 0, as the pool is
  // specified, opens a connection for every use.
  int DBIdleConnections = 0;
  // Socket writes gathered per loop turn through io_uring where the kernel
  // allows it; "off" turns that off.
  bool IOUring = true;
  // A stop (SIGTERM, SIGINT) lets answers and tasks under way finish and
  // closes the WebSockets within this time, then ends the process.
  std::chrono::seconds DrainTimeout{10};
  // A request's header and body together, whatever the gaps between their
  // bytes: a body trickled a byte at a time cannot hold a connection.
  std::chrono::seconds RequestTimeout{120};
  // What decoding one body may allocate: a legitimate body at the 30 MiB
  // cap decodes (one long text with escapes in it is gathered on the JSON
  // parser's stack, which grows in steps to 48 MiB, beside the 30 MiB of
  // the text itself: 77 MiB), a body of tiny elements that would multiply
  // into memory is answered 413.
  std::size_t BodyParseBytes = 80u << 20;
  // Bodies being read and parsed at once, by their declared length and
  // their parse; past it a new body is answered 503.
  std::size_t BodiesInFlightBytes = 120u << 20;
  // An upgraded socket without a successful "connect_s" is closed with 1008.
  std::chrono::seconds AuthTimeout{30};
  // A peer server that timed out is not asked again for PeerBackoff,
  // doubling on each further time-out up to PeerBackoffMax.
  std::chrono::seconds PeerBackoff{2};
  std::chrono::seconds PeerBackoffMax{60};
  // Encrypted trace files: at most this many a second, and the folder kept
  // under TraceDiskBytes by removing the oldest.
  int TraceFilesPerSecond = 10;
  std::uintmax_t TraceDiskBytes = std::uintmax_t{256} << 20;
  // The work of an event answered "ok" retries a database it cannot reach
  // for this long before the event is dropped.
  std::chrono::seconds DBOutageRetry{30};
};
Limits GetLimits();

// The domains of the hosted AI services: ChatGPT.ulmar_domain and
// ChatGPT.azure_openai_domain, or these when not set. An empty domain would
// match every host, so it always means the default.
inline constexpr std::string_view DefaultUlmarDomain = "ulmar-api.com";
inline constexpr std::string_view DefaultAzureOpenAIDomain = "openai.azure.com";
std::string GetUlmarDomain();
std::string GetAzureOpenAIDomain();

// node.event_routes_from: the routes of the main application and the
// peers answer only the batch hosts unless it is "anyone".
inline constexpr std::string_view EventRoutesFromBatchHosts = "batch_hosts";
inline constexpr std::string_view EventRoutesFromAnyone = "anyone";
bool EventRoutesOpenToAnyone();

// The internal listener of node.internal_listen, when one is set.
struct InternalListener {
  std::string Host;  // empty: every address
  int Port = 0;
  bool Only = false;  // node.internal_only
};
std::optional<InternalListener> GetInternalListener();
// "host:port", "[IPv6]:port" or ":port" (every address); the port must be
// a decimal number. The port rule is the caller's.
Result<InternalListener> ParseListenAddress(std::string_view text);

bool IsUseNetworkSeparation();
bool IsExternal();
bool ValidateNodeConnection();
bool ContainedInAllowBatchHost(std::string_view host);
bool IsUseProxy();

// Host (without port or IPv6 brackets), TLS for https/wss, and the port
// (DefaultServerPort when the URL gives none). On error the fields found
// so far are still set.
Result<ConnectInfo> SelectServerInfoFromUrl(std::string_view url);
// The machine's IPv4 addresses, loopback included, in system order.
Result<std::vector<std::string>> GetLocalIpAddress();

// The defaults that Load decodes the file over.
ConfigJSON Defaults();

// The log directory part of the "error" appender in force (else "info",
// else "/log"); trace files go below it.
std::string TraceLogDir();

// Installs root as the configuration in force without a file; tests only.
void SetForTest(ConfigJSON root);
// Back to the defaults; tests only.
void ResetForTest();

}  // namespace kestrova::config

namespace kestrova::config::sharedData {

// The installation's base URL, set by the AI relay once it knows it.
std::string GetBaseURL();
void SetBaseURL(std::string url);

}  // namespace kestrova::config::sharedData
