/*
 * Runs one SMTP transaction on a libcurl easy handle and turns the outcome into the server's last
 * reply or an Error. send_mail sets the options and performs the transfer; meanwhile libcurl pulls
 * the message through on_read and hands protocol lines to on_debug, which feeds the server's side
 * to a Transcript. The Transcript is needed because a curl result code holds no reply text.
 * Afterwards kind_of maps a failed code to an error kind, and the Transcript supplies the server's
 * words.
 */
#include "http/mail.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string_view>

namespace rudivir::http {

namespace internal {
int curl_global_once();
}  // namespace internal

namespace {

struct CurlHandle {
  CURL* handle = curl_easy_init();
  ~CurlHandle() {
    if (handle != nullptr) curl_easy_cleanup(handle);
  }
};

struct SlistHolder {
  curl_slist* list = nullptr;
  ~SlistHolder() { curl_slist_free_all(list); }
};

// Collects the server's replies as they arrive (the texts after the codes); a reply
// ends at a line whose code is followed by a space (or by nothing).
struct Transcript {
  std::string pending;
  std::string partial;
  std::string last_reply;
  int last_code = 0;
  bool started = false;

  // Data may end in the middle of a line, so the rest waits in pending for the next call. The
  // lines "250-mx" and "250 OK" become the reply "mx OK" with code 250: the dash marks a line that
  // more lines follow.
  void feed(std::string_view data) {
    pending.append(data);
    std::size_t eol;
    while ((eol = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, eol);
      pending.erase(0, eol + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.size() < 3) continue;
      const bool more = line.size() > 3 && line[3] == '-';
      std::string_view text = std::string_view(line).substr(std::min<std::size_t>(line.size(), 4));
      // The flag, not the length of partial, tells whether a line came before, since the first
      // line's text may be empty.
      if (started) partial.push_back(' ');
      partial.append(text);
      started = true;
      if (!more) {
        last_reply = std::move(partial);
        partial.clear();
        started = false;
        last_code = std::atoi(line.substr(0, 3).c_str());
      }
    }
  }
};

int on_debug(CURL*, curl_infotype type, char* data, std::size_t size, void* user) {
  // Only what the server sends is kept: outgoing lines carry the credentials.
  if (type == CURLINFO_HEADER_IN) static_cast<Transcript*>(user)->feed(std::string_view(data, size));
  return 0;
}

struct Upload {
  std::string_view data;
  std::size_t offset = 0;
};

// libcurl calls this until it returns 0, which ends the message. With 10 bytes of data, offset 8
// and room for 4, it copies the last 2, and the next call returns 0.
std::size_t on_read(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* upload = static_cast<Upload*>(user);
  const std::size_t n = std::min(size * count, upload->data.size() - upload->offset);
  std::memcpy(buffer, upload->data.data() + upload->offset, n);
  upload->offset += n;
  return n;
}

ErrorKind kind_of(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST: return ErrorKind::Resolve;
    case CURLE_COULDNT_CONNECT: return ErrorKind::Connect;
    case CURLE_OPERATION_TIMEDOUT: return ErrorKind::Timeout;
    case CURLE_USE_SSL_FAILED:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM: return ErrorKind::Tls;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR: return ErrorKind::Io;
    case CURLE_OUT_OF_MEMORY:
    case CURLE_FAILED_INIT: return ErrorKind::Internal;
    default: return ErrorKind::Protocol;
  }
}

}  // namespace

std::expected<MailReply, Error> send_mail(const MailRequest& request) {
  if (const int rc = internal::curl_global_once(); rc != CURLE_OK) {
    return std::unexpected(Error{ErrorKind::Internal, "SMTP client error", {curl_easy_strerror(static_cast<CURLcode>(rc))}});
  }
  CurlHandle curl;
  if (curl.handle == nullptr) return std::unexpected(Error{ErrorKind::Internal, "SMTP client error", {"curl_easy_init failed"}});
  // A colon in the host means an IPv6 literal, which a URL needs in brackets: ::1 becomes [::1],
  // and a host already bracketed stays as it is.
  const bool bracket = request.host.find(':') != std::string::npos && !request.host.starts_with('[');
  // The URL's path is the name the client gives in EHLO.
  const std::string url = fmt::format("smtp://{}{}{}:{}/{}", bracket ? "[" : "", request.host, bracket ? "]" : "",
                                      request.port, request.client_name);
  SlistHolder recipients;
  for (const std::string& to : request.recipients) {
    // The append returns null on failure and leaves the old list alone, so assigning the result
    // straight to the holder would lose that list.
    curl_slist* next = curl_slist_append(recipients.list, to.c_str());
    if (next == nullptr) return std::unexpected(Error{ErrorKind::Internal, "SMTP client error", {"out of memory"}});
    recipients.list = next;
  }
  Transcript transcript;
  Upload upload{request.message};
  char error_buffer[CURL_ERROR_SIZE] = {};
  // Zero would select libcurl's default connect time-out, so zero and negative values become 1 ms.
  const auto timeout_ms = static_cast<long>(std::max<std::int64_t>(request.timeout.count(), 1));
  CURL* h = curl.handle;
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "smtp");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
  // This option counts whole seconds: 1500 ms gives 1, and 200 ms is raised from 0 to 1.
  curl_easy_setopt(h, CURLOPT_SERVER_RESPONSE_TIMEOUT, std::max<long>(timeout_ms / 1000, 1));
  // CURLUSESSL_ALL makes the transfer fail when TLS cannot be started, instead of going on in
  // plain text.
  curl_easy_setopt(h, CURLOPT_USE_SSL, request.starttls ? static_cast<long>(CURLUSESSL_ALL) : static_cast<long>(CURLUSESSL_NONE));
  if (!request.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, request.ca_file.c_str());
  if (request.username && request.password) {
    curl_easy_setopt(h, CURLOPT_USERNAME, request.username->c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, request.password->c_str());
    // PLAIN when offered, else LOGIN; nothing else.
    curl_easy_setopt(h, CURLOPT_LOGIN_OPTIONS, "AUTH=PLAIN;AUTH=LOGIN");
  }
  curl_easy_setopt(h, CURLOPT_MAIL_FROM, request.mail_from.c_str());
  curl_easy_setopt(h, CURLOPT_MAIL_RCPT, recipients.list);
  curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(request.message.size()));
  curl_easy_setopt(h, CURLOPT_READFUNCTION, on_read);
  curl_easy_setopt(h, CURLOPT_READDATA, &upload);
  // libcurl calls the debug function only in verbose mode; without this the Transcript would stay
  // empty.
  curl_easy_setopt(h, CURLOPT_VERBOSE, 1L);
  curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, on_debug);
  curl_easy_setopt(h, CURLOPT_DEBUGDATA, &transcript);

  const CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    std::vector<std::string> causes{error_buffer[0] != '\0' ? std::string(error_buffer) : curl_easy_strerror(rc)};
    // SMTP replies from 400 up are refusals. After a time-out the last reply may still be a 250,
    // which explains nothing and is left out.
    if (!transcript.last_reply.empty() && transcript.last_code >= 400) {
      causes.push_back(fmt::format("server replied: {}", transcript.last_reply));
    }
    return std::unexpected(Error{kind_of(rc), "SMTP transaction failed", std::move(causes)});
  }
  return MailReply{transcript.last_code, std::move(transcript.last_reply)};
}

}  // namespace rudivir::http
