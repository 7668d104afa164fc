#pragma once
// The tool's only road to the workbench: form and multipart requests over
// HTTP or HTTPS, each reply judged by its body. HTTPS always verifies the
// server's certificate against the system's trusted roots (SSL_CERT_FILE
// and SSL_CERT_DIR are honoured). In dry-run mode no request leaves the
// tool: each prints one "[dry-run]" line and gets a fixed successful reply.
//
// A client lives for one command; it keeps no connection, token or cookie
// (the workbench remembers the log-in itself). Not thread-safe.

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ctl/src/deploy/app_meta.h"
#include "ctl/src/deploy/config.h"
#include "lib/utils/error.h"

namespace deploy::client {

inline constexpr std::string_view kFormType = "application/x-www-form-urlencoded";
inline constexpr std::string_view kDryRunReply = "{\"success\":true,\"dry_run\":true}";

// The workbench's verdict in a reply: its "success" member when the body
// is one JSON object naming each key once and that member is a boolean;
// nullopt for any other body. Only the object's own member counts, never
// one nested in it or bytes inside a string. The HTTP status is never
// looked at (the workbench answers some refusals with 200, some with
// 401/500).
std::optional<bool> replyVerdict(std::string_view body);

// A reply is a success exactly when its verdict is true.
bool isSuccess(std::string_view body);

// The reply's "error" text, read as replyVerdict() reads the body; nullopt
// without one.
std::optional<std::string> replyError(std::string_view body);

// The notice of a successful reply (its "message" text), nullopt without
// one or when it is empty.
std::optional<std::string> replyNote(std::string_view body);

// What to show of a refusal: replyError() when there is one (and not
// empty), else the whole body with keys masked.
std::string refusalMessage(std::string_view body);

// The text with the value of every JSON member whose name ends in "key"
// (any letter case: "admin_key", "key", "newKey") replaced by "***".
// Works on text that is not valid JSON as well.
std::string maskKeys(std::string_view text);

// A form value percent-encoded: letters, digits and "-", "_", ".", "~"
// stay, a blank becomes "+", every other byte "%XX".
std::string formEncode(std::string_view value);

// A form body: name "=" encoded value, pairs joined by "&".
std::string formBody(std::initializer_list<std::pair<std::string_view, std::string_view>> fields);

// Standard Base64 (RFC 4648) with "=" padding.
std::string base64Encode(std::string_view bytes);

// A multipart/form-data body. The boundary is chosen when the body is
// rendered so that it occurs in no part; names and file names are written
// quoted, with '"', CR and LF percent-escaped as browsers do.
class Multipart {
 public:
  void addField(std::string_view name, std::string_view value);
  void addFile(std::string_view name, std::string_view filename, std::string_view data);
  // The body and its matching content type.
  struct Rendered {
    std::string body;
    std::string content_type;
  };
  Rendered render() const;

 private:
  struct Part {
    std::string name;
    std::optional<std::string> filename;
    std::string data;
  };
  std::vector<Part> parts_;
};

class DeployClient {
 public:
  // `server_url` is the prefix of every URL, used unchanged.
  DeployClient(std::string server_url, bool dry_run)
      : server_url_(std::move(server_url)), dry_run_(dry_run) {}

  const std::string& serverUrl() const { return server_url_; }
  bool dryRun() const { return dry_run_; }

  // One request to `url`; returns the reply body whatever the status,
  // its gzip, deflate or zstd content coding undone. A request without a
  // body follows up to 3 redirects; one with a body follows none. Fails
  // with the HTTP client's error (connection, name, TLS or certificate,
  // URL) or InvalidResponse after too many redirects or for a body that
  // does not decode.
  utils::Result<std::string> httpRequest(std::string_view method, const std::string& url,
                                         std::optional<std::string_view> body,
                                         std::optional<std::string_view> content_type) const;
  // POST server + path. Fails with ConnectionFailed for any failure of
  // the request itself.
  utils::Result<std::string> post(std::string_view path, std::string_view body,
                                  std::string_view content_type) const;
  // GET server + path; failures as for post().
  utils::Result<std::string> get(std::string_view path) const;

  // Logs in: nullopt when the workbench accepted the user id and key, else
  // why it refused them (refusalMessage of its reply).
  utils::Result<std::optional<std::string>> authenticate(std::string_view uid,
                                                         std::string_view key) const;
  // Asks the workbench to create the app; the reply is the caller's to
  // judge ("App already exists" means it is there).
  utils::Result<std::string> ensureApp(std::string_view name, std::string_view description) const;

  // Uploads the app's program. Fails with DeployFailed (after an error
  // line naming the workbench's message) when the reply is not a success.
  utils::Result<void> deployBinary(std::string_view app, std::string_view program) const;
  // Uploads one file below the app's public folder; returns the reply.
  utils::Result<std::string> deployFile(std::string_view app, std::string_view rel_path,
                                        std::string_view data) const;
  // Registers a service with its configuration text; returns the reply.
  utils::Result<std::string> deployService(std::string_view app, std::string_view service,
                                           std::string_view config_yaml, std::string_view uid,
                                           std::string_view key) const;
  // Uploads a service's WebAssembly module. Fails with DeployFailed
  // (after an error line) when the reply is not a success.
  utils::Result<void> deployWasm(std::string_view service, std::string_view app,
                                 std::string_view module) const;
  // Hands a running service new settings (a SetConfig document, see
  // service_config.h) through the admin route, sent as its JSON text: form
  // values may not hold NUL bytes, and the workbench turns JSON back into
  // the document. Returns the reply; fails as toJson on a bad document.
  utils::Result<std::string> setServiceConfig(std::string_view service,
                                              std::string_view settings) const;
  // Start, stop or restart ("start", "stop", "restart") an app or a
  // service; services are addressed by the name they were deployed under.
  utils::Result<std::string> appLifecycle(std::string_view app, std::string_view verb) const;
  utils::Result<std::string> serviceLifecycle(std::string_view service,
                                              std::string_view verb) const;
  utils::Result<std::string> undeployService(std::string_view app, std::string_view service) const;
  utils::Result<std::string> deleteApp(std::string_view app) const;
  utils::Result<std::string> listServices() const;
  utils::Result<std::string> listApps() const;

 private:
  utils::Result<std::string> postForm(std::string_view path,
                                      std::initializer_list<std::pair<std::string_view, std::string_view>>
                                          fields) const;
  std::string server_url_;
  bool dry_run_;
};

// A reply of a request that the command goes on after: true when the
// workbench agreed; for a refusal a warning line in `scope` with `what` +
// " response: " and the reply (keys masked), and false. A failed request
// is passed on.
utils::Result<bool> judgeReply(utils::Result<std::string> reply, std::string_view scope,
                               std::string_view what);

// One line on a refused key: the user id, where the key came from, its
// fingerprint (config::keyFingerprint) and the workbench's `reason`.
std::string keyRefusal(const config::DeployConfig& cfg, std::string_view reason);

// Logs in with the resolved user id and key, first printing
// "  Authenticating with <server>..." when `announce`. A refused log-in
// prints "Error: Authentication failed" and a keyRefusal line, and fails
// with AuthFailed; a failed request with ConnectionFailed.
utils::Result<void> logIn(const DeployClient& c, const config::DeployConfig& cfg, bool announce);

// Makes sure the app exists: "  Ensuring app '<name>' exists..." and the
// create request; a refusal other than "App already exists" is printed
// with the workbench's message and fails with DeployFailed.
utils::Result<void> ensureAppExists(const DeployClient& c, const app_meta::AppMeta& meta);

// The module file name the workbench keeps for a service: "orvane." + the
// name up to its first ".db." + ".wasm".
std::string wasmFileName(std::string_view service);

}  // namespace deploy::client
