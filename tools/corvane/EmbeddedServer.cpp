// The embedded HTTP server of the corvane program.
#include "EmbeddedServer.h"

#include "LogText.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/FileFunctions.h"
#include "common/MediaTypes.h"
#include "sealvault/Encoder.h"
#include "wirelane/http/HttpRequestQueue.h"
#include "wirelane/http/HttpServerRequest.h"
#include "wirelane/http/HttpServerResponse.h"
#include "wirelane/http/NetInput.h"
#include "wirelane/http/NetOutput.h"

namespace corvanetool {

namespace {

// True when path is base or lies below it (both without a trailing "/").
bool IsWithin(const std::string& path, const std::string& base) {
  // Compares by prefix and then needs a "/" right after it, so "/srv/rootx" is not within
  // "/srv/root" while "/srv/root/x" is; a base of "/" is a special case because its own character
  // is already the separator.
  return path == base || (path.size() > base.size() && path.compare(0, base.size(), base) == 0 &&
                          (base == "/" || path[base.size()] == '/'));
}

// Escapes only <, >, & and the double quote, which covers text content and the double-quoted
// attributes AnswerSoap builds; single quotes pass unchanged.
std::string EscapeXml(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      case '&':
        escaped += "&amp;";
        break;
      case '"':
        escaped += "&quot;";
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}

// The decoded request path with empty and "." segments dropped ("/a//./b/"
// gives "/a/b"), or nothing when a ".." segment would climb out of the root
// or the path is not absolute. Checks such as the one for /private/ are made
// on this form, so "//private/x" cannot slip past them.
std::optional<std::string> CleanPath(const std::string& path) {
  if (path.empty() || path[0] != '/') return std::nullopt;
  std::string clean;
  // Walks one segment at a time: starting at 1 skips the leading slash, and "at <= size" lets a
  // trailing slash give one last empty segment, which is dropped. Example: "/a//./b/" gives "a",
  // "", ".", "b", "" and so "/a/b".
  for (size_t at = 1; at <= path.size();) {
    size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    const std::string segment = path.substr(at, end - at);
    if (segment == "..") return std::nullopt;
    if (!segment.empty() && segment != ".") clean += "/" + segment;
    at = end + 1;
  }
  // A path made only of separators and "." segments, such as "//./", cleans to "/".
  return clean.empty() ? "/" : clean;
}

// True when text holds a control character (a line break would split a log
// line or a header field).
bool HasControl(const std::string& text) {
  // Comparing as unsigned char keeps bytes 0x80 and above (UTF-8) from counting as control
  // characters, which a signed char would make negative.
  for (const char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return true;
  }
  return false;
}

// A null text, as from a header field that is not there, counts as not holding part.
bool Contains(const char* text, const char* part) {
  return text != nullptr && std::strstr(text, part) != nullptr;
}

// Temporary files that hold attachments sent back, removed with the holder.
struct TemporaryFiles {
  std::vector<std::string> paths;
  // Removes every path recorded, including files whose write failed, so nothing made by Write
  // outlives the holder.
  ~TemporaryFiles() {
    for (const std::string& path : paths) std::remove(path.c_str());
  }
  std::string Write(const unsigned char* bytes, unsigned long length) {
    // mkstemp fills in the XXXXXX in place and creates the file exclusively, so requests answered
    // at the same time get distinct names.
    char name[] = "/tmp/corvane-attachment-XXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0) return {};
    const bool written = ::write(fd, bytes, length) == static_cast<ssize_t>(length);
    ::close(fd);
    // The name is recorded before the result is checked so a partly written file is still removed;
    // the caller gets an empty name only when the write fell short.
    paths.push_back(name);
    return written ? std::string(name) : std::string();
  }
};

}  // namespace

// limits_ has no descriptor; it only carries kMaxBodyBytes for the decoding of request bodies.
EmbeddedServer::EmbeddedServer(Settings settings, std::ostream& log)
    : settings_(std::move(settings)),
      log_(log),
      limits_(CSocket::kNoDescriptor, nullptr, kMaxBodyBytes, HTTPSock::Plain) {}

EmbeddedServer::~EmbeddedServer() {
  // Stop joins the receivers first, so no receiver still uses the queue when it is destroyed.
  Stop();
  DestroyHttpRequestQueue(queue_);
}

bool EmbeddedServer::Listen() {
  std::error_code failure;
  // Resolving the root once gives AnswerFile a fixed base without links to compare canonical file
  // paths against; a folder that cannot be resolved fails Listen.
  realRoot_ = std::filesystem::canonical(settings_.root, failure).string();
  if (failure) {
    error_ = "cannot use the folder " + settings_.root + ": " + failure.message();
    return false;
  }
  HttpQueueSettings limits;
  limits.headerSeconds = settings_.headerSeconds;
  limits.maxBodyBytes = kMaxBodyBytes;
  limits.ioSeconds = 10;  // a client that stops reading or sending does not hold a receiver longer
  queue_ = CreateHttpRequestQueue(&limits);
  if (queue_ == nullptr) {
    error_ = "cannot make a request queue";
    return false;
  }
  // The returned port is the one bound, which is how a settings port of 0 becomes the port Port()
  // reports; a negative value is a failure whose reason is left in errno.
  port_ = AddHttpQueueUrl(queue_, settings_.address.c_str(), settings_.port, "/");
  if (port_ < 0) {
    error_ = "cannot listen on " + settings_.address + ":" + std::to_string(settings_.port) + ": " +
             std::strerror(errno);
    return false;
  }
  return true;
}

void EmbeddedServer::Serve() {
  ServeInBackground();
  // Stop joins the receivers; this thread only waits for it to have done so.
  std::unique_lock<std::mutex> hold(stop_lock_);
  // The predicate covers spurious wakeups and a Stop that finished before this wait began, since
  // stopped_ is set under the same lock.
  stopped_signal_.wait(hold, [this] { return stopped_; });
}

void EmbeddedServer::ServeInBackground() {
  // Each receiver answers one request at a time with its own HttpServerRequest (see Receive).
  for (int i = 0; i < kReceivers; ++i) receivers_.emplace_back([this] { Receive(); });
}

void EmbeddedServer::Stop() {
  // exchange lets the body run once, so a second call, as from the destructor after an explicit
  // Stop, returns at once.
  if (stopping_.exchange(true)) return;
  // Closing the queue ends the receivers' loops (ReceiveHttpRequest then reports closure), so it
  // must come before the joins or they would never return.
  if (queue_ != nullptr) CloseHttpRequestQueue(queue_);
  for (std::thread& receiver : receivers_) {
    // A receiver that calls Stop itself cannot join its own thread, so it is skipped.
    if (receiver.joinable() && receiver.get_id() != std::this_thread::get_id()) receiver.join();
  }
  std::lock_guard<std::mutex> hold(stop_lock_);
  stopped_ = true;
  stopped_signal_.notify_all();
}

void EmbeddedServer::Receive() {
  HttpServerRequest request(queue_);
  request.SetSettingsSocket(&limits_);
  for (;;) {
    const int result = request.ReceiveHttpRequest();
    if (result == 995) return;  // the queue was closed
    // Any other nonzero result gets no answer from here; the loop goes on to the next request.
    if (result == 0) HandleRequest(request);
  }
}

void EmbeddedServer::HandleRequest(HttpServerRequest& request) {
  // A body that did not arrive whole cannot be answered: the queue has
  // closed its connection.
  if (request.Receive() < 0) return;
  // The request line is built before answering; the log shows "-" when there is no URL and "?" for
  // a missing method.
  std::string line = "-";
  if (URL* url = request.GetURL()) {
    line = std::string(url->GetMethod() != nullptr ? url->GetMethod() : "?") + " " +
           url->GetFileAndParam() + " " + (url->GetVersion() != nullptr ? url->GetVersion() : "");
  }
  HttpServerResponse reply(queue_, request.GetRequestId());
  unsigned long sent = 0;
  // Answer sets sent only when it writes a body of its own, so status-only replies log 0 bytes.
  const int status = Answer(request, reply, &sent);
  LogLine(request.GetClientIp(), line, status, sent);
}

int EmbeddedServer::AnswerStatus(NetOutput& reply, int status, const char* text) {
  reply.SetStatus(status, text);
  reply.Send(1, true, nullptr, nullptr);
  return status;
}

int EmbeddedServer::Answer(HttpServerRequest& request, NetOutput& reply, unsigned long* sent) {
  URL* url = request.GetURL();
  if (url == nullptr || url->GetMethod() == nullptr)
    return AnswerStatus(reply, 501, "Method not supported.");
  const std::string method = url->GetMethod();
  // Every POST goes to the SOAP echo, whatever its path.
  if (method == "POST") return AnswerSoap(request, reply, sent);
  if (method != "GET" && method != "HEAD") {
    reply.AddHeader("Allow", "GET, HEAD, POST");
    return AnswerStatus(reply, 405, "Only GET, HEAD and POST are served.");
  }
  const std::optional<std::string> path =
      CleanPath(url->GetFile() != nullptr ? url->GetFile() : "");
  // A ".." segment or a relative path is refused here, before any file system access.
  if (!path) return AnswerStatus(reply, 403, "The path leaves the served folder.");
  if (*path == "/redirect") {
    const char* target = url->GetParamValue("to");
    // The target becomes a header field: a line break in it would add fields.
    if (target != nullptr && HasControl(target))
      return AnswerStatus(reply, 400, "Bad redirect target.");
    // Without a "to" parameter the client is sent to "/".
    reply.AddHeader("Location", target != nullptr ? target : "/");
    return AnswerStatus(reply, 302, "Found elsewhere.");
  }
  return AnswerFile(request, reply, *path, sent);
}

int EmbeddedServer::AnswerFile(NetInput& request, NetOutput& reply, const std::string& path,
                               unsigned long* sent) {
  // The checks look at the real file: a link inside the root may point out of
  // it, or into the private folder under another name.
  std::error_code missing;
  // canonical fails for a file that does not exist and sets missing; the checks then rest on the
  // cleaned path alone, and the read is skipped, giving 404.
  std::string file = std::filesystem::canonical(realRoot_ + path, missing).string();
  if (!missing && std::filesystem::is_directory(file, missing))
    file = std::filesystem::canonical(file + "/index.html", missing).string();
  if (!missing && !IsWithin(file, realRoot_))
    return AnswerStatus(reply, 403, "The path leaves the served folder.");
  // With realRoot_ "/" the prefix would give "//private", so the empty prefix keeps it "/private".
  const std::string privateFolder = (realRoot_ == "/" ? "" : realRoot_) + "/private";
  // Either test asks for credentials: the request path covers a missing file below /private, the
  // real path covers a link from elsewhere into the private folder.
  if ((IsWithin(path, "/private") || (!missing && IsWithin(file, privateFolder))) &&
      !Authorized(request)) {
    reply.AddHeader("WWW-Authenticate", "Basic realm=\"corvane\"");
    return AnswerStatus(reply, 401, "Credentials are needed below /private/.");
  }
  unsigned long size = 0;
  // is_regular_file reuses missing, so a folder without index.html or a special file ends as 404
  // like a missing one.
  std::unique_ptr<char[]> bytes(!missing && std::filesystem::is_regular_file(file, missing)
                                    ? ReadWholeFile(file.c_str(), &size)
                                    : nullptr);
  if (!bytes) return AnswerStatus(reply, 404, "No such file.");
  reply.AddHeader("Content-Type", GetContentType(file.c_str()));
  if (Contains(request.GetHeader("Accept-Encoding"), "gzip"))
    reply.AddHeader("Content-Encoding", "gzip");
  reply.Write(bytes.get(), static_cast<int>(size));
  reply.Send(1, true, nullptr, nullptr);
  *sent = size;
  return 200;
}

int EmbeddedServer::AnswerSoap(NetInput& request, NetOutput& reply, unsigned long* sent) {
  // With parts (MIME or DIME) the first one is the envelope, the rest are attachments.
  std::vector<int> attachments;
  unsigned long length = 0;
  const char* envelope = nullptr;
  unsigned long envelope_length = 0;
  // Counts parts until GetAttachment gives null; part 0 becomes the envelope with its own length,
  // the others are kept by index for the listing below.
  for (int i = 0; request.GetAttachment(i, length) != nullptr; ++i) {
    if (i == 0) {
      envelope = reinterpret_cast<const char*>(request.GetAttachment(0, envelope_length));
    } else {
      attachments.push_back(i);
    }
  }
  if (envelope == nullptr) {
    // A request without parts uses its whole body as the envelope.
    envelope = request.GetContent();
    envelope_length = request.GetContentLength();
  }
  const char* action = request.GetHeader("SOAPAction");
  // Every value taken from the request (the SOAPAction field, the header fields and the envelope)
  // passes through EscapeXml before it goes into the reply.
  std::string text =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
      "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Body>"
      "<EchoResponse soapAction=\"" +
      EscapeXml(action != nullptr ? action : "") + "\">" + EchoFields(request) + "<Request>" +
      EscapeXml(std::string_view(envelope != nullptr ? envelope : "",
                                 envelope != nullptr ? envelope_length : 0)) +
      "</Request>";
  // files lives until AnswerSoap returns, after Send, so the copies handed to AddAttachment exist
  // while the reply is sent and are removed afterwards.
  TemporaryFiles files;
  for (int index : attachments) {
    const unsigned char* bytes = request.GetAttachment(index, length);
    const char* id = request.GetAttachmentProperty(index, "id");
    const char* type = request.GetAttachmentProperty(index, "type");
    text += "<Attachment id=\"" + EscapeXml(id != nullptr ? id : "") + "\" type=\"" +
            EscapeXml(type != nullptr ? type : "") + "\" size=\"" + std::to_string(length) + "\"/>";
    const std::string copy = files.Write(bytes, length);
    // An attachment whose copy could not be written is still listed in the XML but is not sent
    // back.
    if (!copy.empty()) reply.AddAttachment(copy.c_str(), id, type, "application/dime");
  }
  text += "</EchoResponse></soap:Body></soap:Envelope>";
  reply.AddHeader("Content-Type", "text/xml; charset=utf-8");
  reply.Write(text.data(), static_cast<int>(text.size()));
  reply.Send(1, true, nullptr, nullptr);
  *sent = text.size();
  return 200;
}

std::string EmbeddedServer::EchoFields(NetInput& request) {
  // The request's header fields as received, in order, so a client can see
  // what reached the server.
  std::string fields = "<Fields>";
  KVMapImp<StringMap>* header = request.GetHeader();
  // Visits slots 0 to GetCount in stored order; a slot without a name is skipped, a missing value
  // becomes an empty element.
  for (unsigned slot = 0; header != nullptr && slot < header->GetCount(); ++slot) {
    const char* name = header->GetKey(slot);
    const char* value = header->Get(slot);
    if (name == nullptr) continue;
    fields += "<Field name=\"" + EscapeXml(name) + "\">" +
              EscapeXml(value != nullptr ? value : "") + "</Field>";
  }
  return fields + "</Fields>";
}

bool EmbeddedServer::Authorized(NetInput& request) const {
  const char* field = request.GetHeader("Authorization");
  // An empty configured user refuses every request, so /private stays closed when no credentials
  // were set.
  if (settings_.user.empty() || field == nullptr || std::strncmp(field, "Basic ", 6) != 0)
    return false;
  Encoder encoder("base64");
  // length goes in as the encoded text's length and is then used as the decoded byte count, which
  // bounds the string compared.
  int length = static_cast<int>(std::strlen(field + 6));
  const unsigned char* decoded = encoder.Decode(field + 6, &length);
  // The decoded text must equal user, colon, password exactly: for user "u" and password "p" it
  // must be "u:p".
  return decoded != nullptr &&
         std::string(reinterpret_cast<const char*>(decoded), static_cast<size_t>(length)) ==
             settings_.user + ":" + settings_.password;
}

void EmbeddedServer::LogLine(const std::string& peer, const std::string& line, int status,
                             unsigned long bytes) {
  // The lock keeps lines from different receivers whole; Printable writes the request line's
  // control characters as escapes, so one request stays one log line.
  std::lock_guard<std::mutex> guard(log_lock_);
  log_ << peer << " \"" << Printable(line) << "\" " << status << " " << bytes << std::endl;
}

}  // namespace corvanetool
