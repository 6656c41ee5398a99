/*
 * Sends one alert as a plain-text email over SMTP and reports whether the server took it.
 * Execution checks the inputs, parses the host and both mailboxes, builds the complete message
 * once, and then hands the same request to the mail client until it is accepted or the retries run
 * out. Bad input ends in a NodeError before anything is sent, while a failed delivery is a normal
 * result with sent set to false. The mailbox parser and the header encoder sit outside the
 * anonymous namespace, and the message builder relies on both having done their part.
 */
#include <algorithm>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/base64.h"
#include "core/log.h"
#include "core/timestamp.h"
#include "http/mail.h"
#include "nodes/monitoring/alert_nodes.h"
#include "nodes/monitoring/monitoring_nodes.h"
#include "url/url.h"

namespace rudivir::nodes {

using core::NodeError;
using core::ParamType;
using core::Value;
using core::ValueMap;

namespace {

constexpr std::string_view kLogTarget = "rudivir_nodes::alerts::email";

// With own set the parameters carry their descriptions; the metadata asks for the same list with
// blank ones.
std::vector<core::ParamDef> email_inputs(bool own) {
  const auto p = [own](std::string_view name, ParamType type, std::string_view description, bool required = false) {
    return make_param(name, std::move(type), own ? description : "", required);
  };
  return {p("smtp_host", ParamType::Kind::String, "SMTP server hostname", true),
          p("smtp_port", ParamType::Kind::Integer, "SMTP port (default: 587)"),
          p("smtp_username", ParamType::Kind::String, "SMTP authentication username"),
          p("smtp_password", ParamType::Kind::String, "SMTP authentication password"),
          p("from_address", ParamType::Kind::String, "Sender email address", true),
          p("to_address", ParamType::Kind::String, "Recipient email address", true),
          p("subject", ParamType::Kind::String, "Email subject line", true),
          p("body", ParamType::Kind::String, "Email body content", true),
          p("use_tls", ParamType::Kind::Boolean, "Whether to use STARTTLS (default: true)")};
}

std::vector<core::ParamDef> email_outputs(bool own) {
  return {make_param("sent", ParamType::Kind::Boolean, own ? "Whether the email was sent successfully" : ""),
          make_param("message_id", ParamType::Kind::String, own ? "SMTP message ID" : ""),
          make_param("alert_id", ParamType::Kind::String, own ? "Generated alert identifier" : ""),
          make_param("timestamp", ParamType::Kind::Integer, own ? "Alert timestamp (Unix epoch seconds)" : "")};
}

bool is_atext(unsigned char c) {
  // Taken before the isalnum test, so that test, which depends on the locale, sees ASCII bytes
  // only.
  if (c >= 0x80) return true;  // UTF-8 addresses
  if (std::isalnum(c) != 0) return true;
  return std::string_view("!#$%&'*+-/=?^_`{|}~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Checks the part before the @: runs of permitted characters joined by single dots, as in
// first.last, with no dot at either end.
bool valid_dot_atom(std::string_view text) {
  if (text.empty() || text.front() == '.' || text.back() == '.') return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '.') {
      // Reading one past i stays in range because a dot in the last position was refused above.
      if (text[i + 1] == '.') return false;
    } else if (!is_atext(c)) {
      return false;
    }
  }
  return true;
}

bool valid_domain(std::string_view domain) {
  // A bracketed address literal is checked by its character set; the extra letters admit the IPv6:
  // tag. An empty pair of brackets fails the size test and is then refused as a label, since a
  // bracket is not a label character.
  if (domain.size() > 2 && domain.front() == '[' && domain.back() == ']') {
    const std::string_view inner = domain.substr(1, domain.size() - 2);
    return std::all_of(inner.begin(), inner.end(), [](char c) {
      return std::isxdigit(static_cast<unsigned char>(c)) != 0 || c == '.' || c == ':' || c == 'I' || c == 'P' ||
             c == 'v' || c == '6';
    });
  }
  if (domain.empty() || domain.front() == '.' || domain.back() == '.') return false;
  std::size_t start = 0;
  // Each round checks one label. For the last one dot is set to the size, so start becomes size +
  // 1 and the loop ends; two dots in a row show up as an empty label.
  while (start <= domain.size()) {
    std::size_t dot = domain.find('.', start);
    if (dot == std::string_view::npos) dot = domain.size();
    const std::string_view label = domain.substr(start, dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char ch : label) {
      const auto c = static_cast<unsigned char>(ch);
      // Bytes from 0x80 up pass, so internationalised names in UTF-8 are accepted.
      if (c < 0x80 && std::isalnum(c) == 0 && c != '-') return false;
    }
    start = dot + 1;
  }
  return true;
}

// The result is a view into the caller's text and lives no longer than that text.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string rfc5322_date(const core::Timestamp& now) {
  // The table starts at Thursday because day 0, 1 January 1970, was a Thursday.
  static constexpr std::string_view kDays[] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Rounds towards the earlier day for times before 1970, where plain division would round towards
  // zero. For secs = -1 this gives day -1 and second 86399, so 23:59:59, and the weekday index
  // below becomes 6, Wednesday.
  const std::int64_t days = now.secs >= 0 ? now.secs / 86400 : (now.secs - 86399) / 86400;
  const std::int64_t second_of_day = now.secs - days * 86400;
  std::int64_t year = 0;
  unsigned month = 0;
  unsigned day = 0;
  core::civil_from_days(days, year, month, day);
  return fmt::format("{}, {} {} {} {:02}:{:02}:{:02} +0000", kDays[((days % 7) + 7) % 7], day, kMonths[month - 1], year,
                     second_of_day / 3600, second_of_day / 60 % 60, second_of_day % 60);
}

std::string mailbox_header(const Mailbox& mailbox) {
  if (mailbox.name.empty()) return mailbox.address;
  // Such a name can stand inside a quoted string unchanged. The quotes matter for names like Ops,
  // Night, where a bare comma would read as a separator between two mailboxes.
  const bool plain = std::all_of(mailbox.name.begin(), mailbox.name.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c >= 0x20 && c < 0x7f && c != '"' && c != '\\';
  });
  return plain ? fmt::format("\"{}\" <{}>", mailbox.name, mailbox.address)
               : fmt::format("{} <{}>", encode_header_text(mailbox.name), mailbox.address);
}

// Bodies that are plain ASCII with short lines go as 7bit (CRLF line ends); anything
// else as base64.
std::string build_message(const Mailbox& from, const Mailbox& to, std::string_view subject, std::string_view body,
                          const core::Timestamp& now) {
  bool seven_bit = true;
  std::size_t line = 0;
  for (char ch : body) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\n') {
      line = 0;
      continue;
    }
    // The counter covers the bytes since the last line feed, so the 901st byte of a line switches
    // the body to base64. A carriage return does so too, which lets the 7bit branch turn each line
    // feed into CRLF without ever doubling a carriage return.
    if (c >= 0x80 || c == 0 || (c == '\r') || ++line > 900) {
      seven_bit = false;
      break;
    }
  }
  std::string message;
  message += fmt::format("From: {}\r\nTo: {}\r\nSubject: {}\r\nDate: {}\r\n", mailbox_header(from),
                         mailbox_header(to), encode_header_text(subject), rfc5322_date(now));
  message += "MIME-Version: 1.0\r\n";
  message += "Content-Type: text/plain; charset=utf-8\r\n";
  if (seven_bit) {
    message += "Content-Transfer-Encoding: 7bit\r\n\r\n";
    for (char ch : body) {
      if (ch == '\n') message += "\r\n";
      else message.push_back(ch);
    }
  } else {
    message += "Content-Transfer-Encoding: base64\r\n\r\n";
    const std::string encoded = core::base64_encode(body);
    // MIME limits encoded lines to 76 characters; append takes whatever is left for the last,
    // shorter one.
    for (std::size_t i = 0; i < encoded.size(); i += 76) {
      message.append(encoded, i, 76);
      message += "\r\n";
    }
  }
  // A 7bit body without a final line feed gets its line end here. An empty body needs none, since
  // the blank line after the headers already ends in CRLF.
  if (message.size() < 2 || message.compare(message.size() - 2, 2, "\r\n") != 0) message += "\r\n";
  return message;
}

}  // namespace

// Accepts a bare address or a display name followed by the address in angle brackets, and returns
// the two parts separately. The address must pass the local-part and domain checks; on failure the
// error is a short reason that execute places in its invalid_input error.
std::expected<Mailbox, std::string> parse_mailbox(std::string_view text) {
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    // Refusing control characters keeps line breaks out of the From and To headers, where
    // mailbox_header may write the name and address as they are.
    if (c < 0x20 && c != '\t') return std::unexpected(std::string("Invalid input"));
    if (c == 0x7f) return std::unexpected(std::string("Invalid input"));
  }
  text = trim(text);
  Mailbox mailbox;
  std::string_view address = text;
  const std::size_t open = text.find('<');
  const std::size_t close = text.find('>');
  if (open != std::string_view::npos || close != std::string_view::npos) {
    // Once either bracket occurs there must be exactly one of each, in order, with the closing one
    // as the last character of the trimmed text.
    if (open == std::string_view::npos || close == std::string_view::npos || close < open || close != text.size() - 1 ||
        text.find('<', open + 1) != std::string_view::npos || text.find('>', close + 1) != std::string_view::npos) {
      return std::unexpected(std::string("Unbalanced angle bracket"));
    }
    std::string_view name = trim(text.substr(0, open));
    if (name.size() >= 2 && name.front() == '"' && name.back() == '"') name = name.substr(1, name.size() - 2);
    mailbox.name = std::string(name);
    address = trim(text.substr(open + 1, close - open - 1));
  }
  // The last @ splits the address. With a@b@c the local part would be a@b, which valid_dot_atom
  // then refuses because @ is not among its characters.
  const std::size_t at = address.rfind('@');
  if (at == std::string_view::npos || at == 0 || at + 1 == address.size()) {
    return std::unexpected(std::string("Missing domain or user"));
  }
  if (!valid_dot_atom(address.substr(0, at))) return std::unexpected(std::string("Invalid email user"));
  if (!valid_domain(address.substr(at + 1))) return std::unexpected(std::string("Invalid email domain"));
  mailbox.address = std::string(address);
  return mailbox;
}

// Returns short printable text as it is and turns the rest into base64 encoded words. Line breaks
// in the text count as not plain, so they end up inside the base64 and cannot start a new header.
// Text containing =? is encoded as well, or a mail reader could take it for an encoded word.
std::string encode_header_text(std::string_view text) {
  const bool plain = std::all_of(text.begin(), text.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return (c >= 0x20 && c < 0x7f) || c == '\t';
  });
  // Long texts are encoded too: encoded words fold, a bare line would pass the limit.
  if (plain && text.size() <= 900 && text.find("=?") == std::string_view::npos) return std::string(text);
  // Encoded words of at most 45 input bytes, split on UTF-8 character boundaries.
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    // 45 bytes become 60 base64 characters, and the 12 characters around them make 72, within the
    // limit of 75 for an encoded word. If byte 45 is the second half of a two-byte character, end
    // steps back to 44 and that character opens the next word.
    std::size_t end = std::min(text.size(), pos + 45);
    while (end < text.size() && end > pos && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    // A run of continuation bytes in malformed UTF-8 can push end all the way back to pos; taking
    // the full piece anyway keeps the loop moving.
    if (end == pos) end = std::min(text.size(), pos + 45);
    // The line break plus space folds the header, and readers drop that white space between
    // neighbouring encoded words.
    if (!out.empty()) out += "\r\n ";
    out += fmt::format("=?utf-8?b?{}?=", core::base64_encode(text.substr(pos, end - pos)));
    pos = end;
  }
  return out;
}

core::NodeMetadata EmailAlertNode::metadata() {
  return library_metadata(kTypeName, "Send alert notifications via SMTP email", "alerts", metadata_params(email_inputs(false)),
                          metadata_params(email_outputs(false)), {"alerts", "email", "smtp", "notifications"});
}

std::expected<std::unique_ptr<core::Node>, NodeError> EmailAlertNode::create(ValueMap config) {
  auto retries = read_max_retries(config);
  if (!retries) return std::unexpected(std::move(retries.error()));
  // The variable is read once, when the node is created, so a later change does not reach existing
  // nodes. The name is copied into a string because getenv needs a terminated one.
  const char* ca_file = std::getenv(std::string(kCaFileEnv).c_str());
  return std::make_unique<EmailAlertNode>(*retries, ca_file != nullptr ? std::string(ca_file) : std::string());
}

EmailAlertNode::EmailAlertNode(std::uint32_t max_retries, std::string ca_file)
    : LibraryNode(email_inputs(true), email_outputs(true)), max_retries_(max_retries), ca_file_(std::move(ca_file)) {}

std::expected<ValueMap, NodeError> EmailAlertNode::execute(const core::ExecutionContext& /*ctx*/, ValueMap inputs) const {
  for (std::string_view name : {"smtp_host", "from_address", "to_address", "subject", "body"}) {
    const Value* v = inputs.get(name);
    if (v == nullptr || !v->is_string()) return std::unexpected(NodeError::missing_input(std::string(name)));
  }
  http::MailRequest request;
  // The host goes into the transfer URL: only a host name or address is taken, so no
  // text can add a path, credentials or another port.
  const std::string_view host_text = string_field(inputs, "smtp_host", {});
  // A bare ::1 is wrapped as [::1], the form the host parser expects. The same wrapping makes
  // mail:25 fail, since its bracketed text is no IPv6 address.
  const bool bare_ipv6 = host_text.find(':') != std::string_view::npos && !host_text.starts_with('[');
  auto host = url::parse_host(bare_ipv6 ? fmt::format("[{}]", host_text) : std::string(host_text));
  if (!host || host->kind == url::HostKind::Empty || host->kind == url::HostKind::Opaque) {
    return std::unexpected(NodeError::invalid_input("smtp_host", "a host name or IP address", std::string(host_text)));
  }
  request.host = host->serialize();
  // An absent or non-integer port leaves the default of the request in place, and use_tls below
  // works the same way.
  if (const Value* port = inputs.get("smtp_port"); port != nullptr && port->is_integer()) {
    request.port = static_cast<std::uint16_t>(static_cast<std::uint64_t>(port->integer_unchecked()) & 0xFFFF);
  }
  const Value* username = inputs.get("smtp_username");
  const Value* password = inputs.get("smtp_password");
  // Credentials are set as a pair; a user name without a password, or the reverse, leaves both
  // unset.
  if (username != nullptr && username->is_string() && password != nullptr && password->is_string()) {
    request.username = std::string(username->string_unchecked().view());
    request.password = std::string(password->string_unchecked().view());
  }
  if (const Value* tls = inputs.get("use_tls"); tls != nullptr && tls->is_bool()) request.starttls = tls->bool_unchecked();
  request.ca_file = ca_file_;

  auto alert_id = new_alert_id();
  if (!alert_id) return std::unexpected(std::move(alert_id.error()));
  const core::Timestamp now = core::Timestamp::now();

  auto from = parse_mailbox(string_field(inputs, "from_address", {}));
  if (!from) return std::unexpected(NodeError::invalid_input("from_address", "valid email address", from.error()));
  auto to = parse_mailbox(string_field(inputs, "to_address", {}));
  if (!to) return std::unexpected(NodeError::invalid_input("to_address", "valid email address", to.error()));
  // The envelope takes the bare addresses, while the display names appear in the message headers
  // alone.
  request.mail_from = from->address;
  request.recipients = {to->address};
  request.message =
      build_message(*from, *to, string_field(inputs, "subject", {}), string_field(inputs, "body", {}), core::Timestamp::now());

  bool sent = false;
  std::string message_id;
  // Attempt 0 goes out at once and later ones wait first, blocking the calling thread. With
  // max_retries_ at 2 there are at most three attempts, numbered 0 to 2. Both a transport error
  // and a reply code outside 200 to 399 lead to another attempt.
  for (std::uint32_t attempt = 0;; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(alert_retry_wait(attempt));
    auto reply = http::send_mail(request);
    if (reply) {
      // Stored before the code is looked at, so after a refusal message_id holds the text of the
      // latest reply received.
      message_id = std::move(reply->text);
      if (reply->code >= 200 && reply->code < 400) {
        sent = true;
        break;
      }
    } else {
      // The error names the server and what it said, never the credentials.
      RUDIVIR_LOG(core::LogLevel::Warn, kLogTarget, "email alert delivery failed", {"attempt", attempt},
                  {"error", reply.error().to_string()});
    }
    if (attempt >= max_retries_) break;
  }

  ValueMap outputs;
  outputs.insert("sent", Value(sent));
  outputs.insert("message_id", Value(std::move(message_id)));
  outputs.insert("alert_id", Value(std::move(*alert_id)));
  // This is the time taken before the addresses were parsed; the Date header uses its own,
  // slightly later reading.
  outputs.insert("timestamp", Value(now.secs));
  return outputs;
}

}  // namespace rudivir::nodes
