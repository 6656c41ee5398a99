// Sending one e-mail over SMTP through the same libcurl wrapper as the HTTP client.
//
// The caller hands a complete message (headers and body, CRLF line ends); the
// wrapper runs one SMTP transaction: EHLO with the given name, STARTTLS when asked
// (required, with the certificate checked against the host), authentication with
// PLAIN or LOGIN when credentials are given, MAIL FROM, RCPT TO, DATA. Passwords
// never appear in an error text.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "http/error.h"

namespace rudivir::http {

struct MailRequest {
  std::string host;
  std::uint16_t port = 587;
  bool starttls = true;
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::string mail_from;
  std::vector<std::string> recipients;
  std::string message;
  // The client's name in EHLO.
  std::string client_name = "[127.0.0.1]";
  // Bounds the connection and the wait for each reply.
  std::chrono::milliseconds timeout{60'000};
  // Extra CA bundle file for verifying the server; verification is always on.
  std::string ca_file;
};

struct MailReply {
  int code = 0;
  // The reply to the end of the message, its lines joined by one space.
  std::string text;
};

// The server's acceptance of the message, or why the transaction failed (a negative
// reply is an error whose causes carry the reply text).
std::expected<MailReply, Error> send_mail(const MailRequest& request);

}  // namespace rudivir::http
