/*
 * Turns the bytes of a SAML document into a tree of elements and text, and offers the lookups the
 * verifier runs on it. parse_document hands the buffer to a Reader, which makes one pass: a start
 * tag opens an element, and text and finished elements are attached to the innermost open one.
 * Each parsed element holds a scope that leads to those of its ancestors, so a prefix is resolved
 * by walking outwards when it is asked for. The first error ends the parse and no partial tree is
 * returned.
 */
#include "saml_verify/xml.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

#include "utf8/utf8.h"

namespace rudivir::saml_verify {

// Searches from this scope outwards, so an inner declaration hides an outer one for the same
// prefix. An absent prefix matches only default declarations. Where the default namespace was
// taken away with an empty value, the result points to an empty string and the search stops before
// an outer default; null means that no declaration was found. The pointer is good only while the
// scopes live.
const std::string* NamespaceScope::resolve(std::optional<std::string_view> prefix) const noexcept {
  for (const NamespaceScope* s = this; s; s = s->parent.get()) {
    for (auto it = s->own.rbegin(); it != s->own.rend(); ++it) {
      if (it->prefix.has_value() != prefix.has_value()) continue;
      if (!prefix || *it->prefix == *prefix) return &it->uri;
    }
  }
  static const std::string xml_namespace(kXmlNs);
  if (prefix && *prefix == "xml") return &xml_namespace;
  return nullptr;
}

const std::string* NamespaceScope::resolve(const std::optional<std::string>& prefix) const noexcept {
  return resolve(prefix ? std::optional<std::string_view>(*prefix) : std::nullopt);
}

XmlNode::XmlNode(const XmlNode& other)
    : element(other.element ? std::make_unique<XmlElement>(*other.element) : nullptr), text(other.text) {}

XmlNode& XmlNode::operator=(const XmlNode& other) {
  if (this != &other) {
    element = other.element ? std::make_unique<XmlElement>(*other.element) : nullptr;
    text = other.text;
  }
  return *this;
}

XmlNode::XmlNode(std::string t) : text(std::move(t)) {}
XmlNode::XmlNode(std::unique_ptr<XmlElement> e) : element(std::move(e)) {}
XmlNode::~XmlNode() = default;

// The prefix plays no part: saml:Assertion and x:Assertion are alike when both prefixes are bound
// to the same URI. An element whose namespace cannot be resolved matches nothing.
bool XmlElement::is(std::string_view ns, std::string_view local) const noexcept {
  if (local_name != local) return false;
  const std::string* uri = namespace_uri();
  return uri && *uri == ns;
}

std::vector<const XmlElement*> XmlElement::children_named(std::string_view ns, std::string_view local) const {
  std::vector<const XmlElement*> out;
  for (const auto& child : children) {
    if (child.element && child.element->is(ns, local)) out.push_back(child.element.get());
  }
  return out;
}

const XmlElement* XmlElement::first_child_named(std::string_view ns, std::string_view local) const noexcept {
  for (const auto& child : children) {
    if (child.element && child.element->is(ns, local)) return child.element.get();
  }
  return nullptr;
}

const std::string* XmlElement::attribute(std::string_view local) const noexcept {
  for (const auto& a : attributes) {
    if (a.local_name == local) return &a.value;
  }
  return nullptr;
}

// Joins the direct text nodes first and trims once at the end. One value can be spread over
// several nodes, because references, CDATA sections and comments split it: a&amp;b is stored as a,
// & and b, and comes back as a&b. Text inside child elements is left out.
std::string text_content(const XmlElement& element) {
  std::string joined;
  for (const auto& child : element.children) {
    if (!child.element) joined += child.text;
  }
  return std::string(utf8::trim_white_space(joined));
}

namespace {

// Tests the element itself before its children, so a bare Assertion root is found, and goes on
// below a match, so an assertion nested in another is counted as well. For a parsed tree the
// recursion is bounded through MAX_XML_DEPTH.
void collect(const XmlElement& e, std::vector<const XmlElement*>& out) {
  if (e.is(kSamlNs, "Assertion")) out.push_back(&e);
  for (const auto& child : e.children) {
    if (child.element) collect(*child.element, out);
  }
}

}  // namespace

std::vector<const XmlElement*> collect_assertions(const XmlElement& root) {
  std::vector<const XmlElement*> out;
  collect(root, out);
  return out;
}

std::expected<std::string, SamlVerifyError> child_algorithm(const std::vector<XmlNode>& children,
                                                            std::string_view local) {
  for (const auto& child : children) {
    if (child.element && child.element->is(kDsNs, local)) {
      if (const std::string* a = child.element->attribute("Algorithm")) return *a;
      // The first element of that name decides. When it has no Algorithm, a later one is not
      // tried, and the error is the same as when there is no such element.
      break;
    }
  }
  return std::unexpected(
      SamlVerifyError::of(SamlVerifyError::Kind::MalformedSignature, fmt::format("<ds:{}> has no Algorithm", local)));
}

void remove_signature_children(XmlElement& element) {
  std::erase_if(element.children, [](const XmlNode& n) { return n.element && n.element->is(kDsNs, "Signature"); });
}

// The pull reader: one pass over the buffer, building the tree as it goes.
namespace {

using Kind = SamlVerifyError::Kind;

SamlVerifyError malformed(std::string text) { return SamlVerifyError::of(Kind::MalformedXml, std::move(text)); }

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Whether `c` may continue an XML name (ASCII held to the name characters, other bytes
// taken as they come, as the reader does).
bool is_name_char(char c) {
  const unsigned char u = static_cast<unsigned char>(c);
  return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '_' || u == ':' ||
         u == '-' || u == '.' || u >= 0x80;
}

bool is_xml_target(std::string_view three) {
  // Setting bit 0x20 turns an ASCII capital into its small letter: X is 0x58 and becomes 0x78, x.
  // XML and Xml are thus recognised as the reserved target too, and markup() refuses them.
  return three.size() == 3 && (three[0] | 0x20) == 'x' && (three[1] | 0x20) == 'm' && (three[2] | 0x20) == 'l';
}

bool is_name_end(char c) { return is_space(c) || c == '/' || c == '>' || c == '=' || c == '<'; }

void append_code_point(std::string& out, char32_t cp) { utf8::append(out, cp); }

// The character set of XML 1.0, which leaves out surrogates, U+FFFE, U+FFFF and the control
// characters below 0x20 other than TAB, LF and CR. It is applied to character references, so &#0;
// fails; literal text goes through check_chars.
bool is_xml_char(std::uint32_t cp) {
  return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) || (cp >= 0xE000 && cp <= 0xFFFD) ||
         (cp >= 0x10000 && cp <= 0x10FFFF);
}

// XML 1.0 end-of-line handling: CR LF and a lone CR both become LF before anything else
// reads the text. Character references (&#13;) are resolved later and keep their CR.
std::string normalise_line_ends(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    if (input[i] == '\r') {
      out += '\n';
      // Skips the LF of a pair, which the line above has already written. The text a CR LF b CR c
      // becomes a LF b LF c.
      if (i + 1 < input.size() && input[i + 1] == '\n') ++i;
    } else {
      out += input[i];
    }
  }
  return out;
}

// RFC 3986: a letter, then letters, digits, "+", "-" or ".", then a colon.
bool has_scheme(std::string_view uri) {
  const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (uri.empty() || !letter(uri[0])) return false;
  for (std::size_t i = 1; i < uri.size(); ++i) {
    const char c = uri[i];
    if (c == ':') return true;
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  }
  return false;
}

// The checks of Namespaces in XML on one declaration; `prefix` is absent for xmlns="...".
std::optional<std::string> declaration_fault(const std::optional<std::string_view>& prefix, std::string_view uri) {
  if (prefix) {
    if (prefix->empty()) return std::string("empty prefix in a namespace declaration");
    if (*prefix == "xmlns") return std::string("the prefix 'xmlns' must not be declared");
    if (*prefix == "xml") {
      if (uri != kXmlNs) return fmt::format("the prefix 'xml' must be bound to {}", kXmlNs);
      // The one permitted declaration of xml has to return early, since the check after this block
      // refuses that same URI for other prefixes.
      return std::nullopt;
    }
    // An empty value would undeclare the prefix, which XML 1.0 namespaces do not allow;
    // read as such it would also hide an element's namespace from canonicalisation.
    if (uri.empty()) return fmt::format("empty namespace URI for prefix '{}'", *prefix);
  }
  if (uri == kXmlNs || uri == kXmlnsNs) return fmt::format("namespace {} cannot be declared", uri);
  // Canonical XML is not defined over relative namespace URIs; xmlsec refuses them.
  if (!uri.empty() && !has_scheme(uri)) return fmt::format("namespace URI '{}' is not absolute", uri);
  for (char c : uri) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == '\x7f' ||
        std::string_view("\"<>\\^`{|}").find(c) != std::string_view::npos)
      return fmt::format("namespace URI '{}' holds a character not allowed in a URI", uri);
  }
  for (std::size_t i = uri.find('%'); i != std::string_view::npos; i = uri.find('%', i + 1)) {
    const auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
    // The bound is tested first, so that both characters after the '%' exist before they are read.
    // In urn:a%4 the '%' is at 5 and the length is 7, so 5 + 2 >= 7 refuses it without reading
    // past the end.
    if (i + 2 >= uri.size() || !hex(uri[i + 1]) || !hex(uri[i + 2]))
      return fmt::format("namespace URI '{}' holds a '%' that begins no percent-escape", uri);
  }
  // Legal in a URI, but canonicalisers disagree on whether it is escaped in a namespace
  // declaration, so the same document would digest differently elsewhere.
  if (uri.find('&') != std::string_view::npos)
    return fmt::format("namespace URI '{}' holds an ampersand, which has no agreed canonical form", uri);
  return std::nullopt;
}

// Holds the state of one parse; run() moves the tree out, so a Reader serves for one document.
// stack_ owns the open elements from outermost to innermost, and open_names_ runs beside it with
// their names as written; the two must grow and shrink together. pos_ is the next byte to read and
// moves forward through s_, except where the XML declaration backs out of a key that is not there.
class Reader {
 public:
  explicit Reader(std::string_view input) : s_(input) {
    // With a CR in the input, s_ comes to view the reader's own normalised_, so a Reader must not
    // be copied or moved afterwards. Byte positions in errors then count in the normalised text.
    // Input without a CR is read in place, with no copy.
    if (s_.find('\r') != std::string_view::npos) {
      normalised_ = normalise_line_ends(s_);
      s_ = normalised_;
    }
    // These three bytes are the UTF-8 byte-order mark. It is skipped and the new start is kept, so
    // an XML declaration right behind it still counts as standing at the start of the document.
    if (s_.starts_with("\xEF\xBB\xBF")) pos_ = prolog_start_ = 3;
  }

  std::expected<XmlElement, SamlVerifyError> run() {
    while (pos_ < s_.size()) {
      if (s_[pos_] == '<') {
        if (auto r = markup(); !r) return std::unexpected(std::move(r.error()));
      } else {
        if (auto r = character_data(); !r) return std::unexpected(std::move(r.error()));
      }
    }
    // An element reaches root_ only once it is closed, so empty input and input whose first
    // element is left open both end here.
    if (!root_) return std::unexpected(malformed("no root element"));
    return std::move(*root_);
  }

 private:
  std::string normalised_;
  std::string_view s_;
  std::size_t pos_ = 0;
  std::size_t prolog_start_ = 0;  // after a byte-order mark
  // The attribute names of the start tag being read, for the duplicate check: a short
  // list is scanned, a long one goes through a hash set, so the check stays linear.
  static constexpr std::size_t kScannedKeys = 16;
  std::vector<std::string_view> keys_;
  std::unordered_set<std::string_view> key_set_;

  // Call it once for each attribute, before the key is added to keys_. Up to the 16th key the list
  // is scanned. When the 17th arrives, keys_ holds 16: the set is cleared of an earlier tag's keys
  // and filled with these, and from then on the insert both tests a key and records it. Skipping a
  // call on a long list would leave a gap in the set.
  bool seen_before(std::string_view key) {
    if (keys_.size() < kScannedKeys) {
      for (std::string_view k : keys_) {
        if (k == key) return true;
      }
      return false;
    }
    if (keys_.size() == kScannedKeys) {
      key_set_.clear();
      key_set_.insert(keys_.begin(), keys_.end());
    }
    return !key_set_.insert(key).second;
  }
  std::vector<std::unique_ptr<XmlElement>> stack_;
  std::vector<std::string> open_names_;
  std::optional<XmlElement> root_;

  std::string where() const { return fmt::format(" at byte {}", pos_); }

  // Leaves pos_ just after the terminator. The skipped text makes no node; for comments this
  // agrees with exclusive C14N without comments, which leaves them out as well.
  std::expected<void, SamlVerifyError> skip_to(std::string_view terminator, std::string_view what) {
    std::size_t end = s_.find(terminator, pos_);
    if (end == std::string_view::npos) return std::unexpected(malformed(fmt::format("unterminated {}", what)));
    pos_ = end + terminator.size();
    return {};
  }

  std::expected<void, SamlVerifyError> markup() {
    // Tells the kinds of markup apart by their opening characters, and the order of the tests
    // counts: comments and CDATA sections must come before the general refusal of declarations,
    // and what is left at the end is read as a start tag.
    std::string_view rest = s_.substr(pos_);
    if (rest.starts_with("<?")) {
      // Canonical XML keeps processing instructions, so one inside an element is part of
      // what is signed; the tree has no place for it, so it is refused rather than lost.
      if (!stack_.empty()) return std::unexpected(malformed("processing instruction inside an element" + where()));
      // The target xml, in any case, is reserved for the declaration at the very start.
      if (rest.size() > 5 && is_xml_target(rest.substr(2, 3)) && !is_name_char(rest[5])) {
        // prolog_start_ is 0, or 3 after a byte-order mark. A target that only begins with xml,
        // such as xml-stylesheet, does not come here, because the character after those three
        // letters is still a name character.
        if (pos_ != prolog_start_ || rest.substr(2, 3) != "xml")
          return std::unexpected(malformed("XML declaration not at the start of the document"));
        return xml_declaration();
      }
      // A target name, then white space or the end.
      std::size_t end = 2;
      while (end < rest.size() && is_name_char(rest[end])) ++end;
      if (end == 2 || end == rest.size() || (!is_space(rest[end]) && !rest.substr(end).starts_with("?>")))
        return std::unexpected(malformed("malformed processing instruction" + where()));
      return skip_to("?>", "processing instruction");
    }
    if (rest.starts_with("<!--")) return skip_to("-->", "comment");
    if (rest.starts_with("<![CDATA[")) {
      // The opening marker is 9 characters long. The content up to the first end marker is
      // literal, so an '&' in it starts no reference.
      std::size_t start = pos_ + 9;
      std::size_t end = s_.find("]]>", start);
      if (end == std::string_view::npos) return std::unexpected(malformed("unterminated CDATA section"));
      if (auto ok = check_chars(start, end); !ok) return ok;
      pos_ = end + 3;
      add_text(utf8::replace_ill_formed(s_.substr(start, end - start)));
      return {};
    }
    // With no DTD a document cannot declare entities of its own, so reference() needs to know only
    // the five predefined ones and character references.
    if (rest.starts_with("<!DOCTYPE") || rest.starts_with("<!doctype"))
      return std::unexpected(malformed("DOCTYPE/DTD is not permitted in SAML responses"));
    if (rest.starts_with("<!")) return std::unexpected(malformed("unexpected markup declaration" + where()));
    if (rest.starts_with("</")) return end_tag();
    return start_tag();
  }

  std::expected<std::string_view, SamlVerifyError> name() {
    // Takes everything up to a delimiter, judges it afterwards, and leaves pos_ on the delimiter.
    // The name a1 passes, while 1a fails at i = 0, because a digit may continue a name but not
    // begin one. The result is a view into s_, not a copy.
    std::size_t start = pos_;
    while (pos_ < s_.size() && !is_name_end(s_[pos_])) ++pos_;
    if (pos_ == start) return std::unexpected(malformed("expected a name" + where()));
    std::string_view n = s_.substr(start, pos_ - start);
    if (auto bad = utf8::describe_error(n)) return std::unexpected(malformed(*bad));
    // ASCII is held to the XML name characters; other letters are taken as they come.
    for (std::size_t i = 0; i < n.size(); ++i) {
      const unsigned char c = static_cast<unsigned char>(n[i]);
      const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || c >= 0x80;
      const bool later = (c >= '0' && c <= '9') || c == '-' || c == '.';
      if (!letter && (i == 0 || !later))
        return std::unexpected(malformed(fmt::format("invalid character in name at byte {}", start + i)));
    }
    return n;
  }

  // The XML declaration at pos_, held to its grammar: version 1.x, then an optional
  // encoding name and standalone yes or no. Its content is otherwise ignored; a malformed
  // one is refused, as every other XML reader refuses it.
  std::expected<void, SamlVerifyError> xml_declaration() {
    pos_ += 5;
    const auto fault = [] { return std::unexpected(malformed("malformed XML declaration")); };
    // S name S? = S? quoted value; false when the next pseudo-attribute is not `key`.
    const auto pseudo = [this](std::string_view key, std::string_view& value) {
      const std::size_t from = pos_;
      skip_spaces();
      if (pos_ == from || !s_.substr(pos_).starts_with(key)) {
        // Goes back to before the white space, because the next optional key is tried from here
        // and needs that white space in front of it.
        pos_ = from;
        return false;
      }
      pos_ += key.size();
      skip_spaces();
      if (pos_ >= s_.size() || s_[pos_] != '=') return false;
      ++pos_;
      skip_spaces();
      if (pos_ >= s_.size() || (s_[pos_] != '"' && s_[pos_] != '\'')) return false;
      const char quote = s_[pos_++];
      const std::size_t end = s_.find(quote, pos_);
      if (end == std::string_view::npos) return false;
      value = s_.substr(pos_, end - pos_);
      pos_ = end + 1;
      return true;
    };
    const auto digits = [](std::string_view v) {
      return !v.empty() && std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    std::string_view value;
    if (!pseudo("version", value) || !value.starts_with("1.") || !digits(value.substr(2))) return fault();
    if (pseudo("encoding", value)) {
      const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
      if (value.empty() || !letter(value[0])) return fault();
      for (char c : value)
        if (!letter(c) && !(c >= '0' && c <= '9') && c != '.' && c != '_' && c != '-') return fault();
    }
    if (pseudo("standalone", value) && value != "yes" && value != "no") return fault();
    skip_spaces();
    if (!s_.substr(pos_).starts_with("?>")) return fault();
    pos_ += 2;
    return {};
  }

  // Control characters other than TAB, LF and CR are not XML characters.
  std::expected<void, SamlVerifyError> check_chars(std::size_t from, std::size_t to) const {
    for (std::size_t i = from; i < to; ++i) {
      const unsigned char c = static_cast<unsigned char>(s_[i]);
      if (c < 0x20 && c != '\t' && c != '\n' && c != '\r')
        return std::unexpected(malformed(fmt::format("invalid character U+{:04X} at byte {}", c, i)));
    }
    return {};
  }

  void skip_spaces() {
    while (pos_ < s_.size() && is_space(s_[pos_])) ++pos_;
  }

  // A reference at pos_ ('&'), appended to out.
  std::expected<void, SamlVerifyError> reference(std::string& out) {
    // The search for the semicolon can run far through the document, so the limit keeps a stray
    // '&' from pairing with a distant one: at most 11 characters may stand between them.
    std::size_t semi = s_.find(';', pos_);
    if (semi == std::string_view::npos || semi - pos_ > 12)
      return std::unexpected(malformed("unterminated entity reference" + where()));
    std::string_view ref = s_.substr(pos_ + 1, semi - pos_ - 1);
    if (ref == "lt") out += '<';
    else if (ref == "gt") out += '>';
    else if (ref == "amp") out += '&';
    else if (ref == "apos") out += '\'';
    else if (ref == "quot") out += '"';
    else if (ref.starts_with('#')) {
      bool hex = ref.size() > 1 && ref[1] == 'x';
      std::string_view digits = ref.substr(hex ? 2 : 1);
      if (digits.empty()) return std::unexpected(malformed("invalid character reference &" + std::string(ref) + ";"));
      std::uint32_t cp = 0;
      for (char c : digits) {
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (hex && c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (hex && c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else return std::unexpected(malformed("invalid character reference &" + std::string(ref) + ";"));
        // For &#x41; cp becomes 4 and then 4 * 16 + 1 = 65, the letter A. The break below keeps
        // this from overflowing, since a value of at most 0x10FFFF times 16 fits in 32 bits.
        // Digits after the break are not looked at, as is_xml_char refuses the value anyway.
        cp = cp * (hex ? 16 : 10) + static_cast<std::uint32_t>(d);
        if (cp > 0x10FFFF) break;
      }
      if (!is_xml_char(cp))
        return std::unexpected(malformed("invalid character reference &" + std::string(ref) + ";"));
      append_code_point(out, static_cast<char32_t>(cp));
    } else {
      return std::unexpected(malformed(fmt::format("undeclared entity &{};", ref)));
    }
    pos_ = semi + 1;
    return {};
  }

  std::expected<void, SamlVerifyError> character_data() {
    while (pos_ < s_.size() && s_[pos_] != '<') {
      if (s_[pos_] == '&') {
        std::string resolved;
        if (auto r = reference(resolved); !r) return r;
        add_text(std::move(resolved));
        continue;
      }
      std::size_t start = pos_;
      while (pos_ < s_.size() && s_[pos_] != '<' && s_[pos_] != '&') ++pos_;
      if (auto ok = check_chars(start, pos_); !ok) return ok;
      std::string_view run = s_.substr(start, pos_ - start);
      if (auto bad = utf8::describe_error(run)) return std::unexpected(malformed(*bad));
      add_text(std::string(run));
    }
    return {};
  }

  void add_text(std::string text) {
    if (!stack_.empty()) stack_.back()->children.emplace_back(std::move(text));
  }

  // Namespaces in XML: a name holds at most one colon, between a prefix and a local part.
  static std::expected<void, SamlVerifyError> check_qname(std::string_view qname) {
    const std::size_t colon = qname.find(':');
    if (colon == std::string_view::npos) return {};
    // Refuses :a, a: and a:b:c, so split_qname can cut at the first colon and get two parts that
    // are not empty. Run this check before splitting.
    if (colon == 0 || colon + 1 == qname.size() || qname.find(':', colon + 1) != std::string_view::npos)
      return std::unexpected(malformed(fmt::format("invalid qualified name '{}'", qname)));
    return {};
  }

  static void split_qname(std::string_view qname, std::optional<std::string>& prefix, std::string& local) {
    std::size_t colon = qname.find(':');
    if (colon == std::string_view::npos) {
      local.assign(qname);
    } else {
      prefix.emplace(qname.substr(0, colon));
      local.assign(qname.substr(colon + 1));
    }
  }

  std::expected<void, SamlVerifyError> start_tag() {
    ++pos_;  // '<'
    auto tag = name();
    if (!tag) return std::unexpected(std::move(tag.error()));
    if (auto ok = check_qname(*tag); !ok) return ok;
    auto element = std::make_unique<XmlElement>();
    split_qname(*tag, element->prefix, element->local_name);
    std::vector<NamespaceBinding> declared;
    keys_.clear();
    bool empty = false;
    while (true) {
      std::size_t before = pos_;
      skip_spaces();
      if (pos_ >= s_.size()) return std::unexpected(malformed("unexpected end of input inside a tag"));
      if (s_[pos_] == '>') {
        ++pos_;
        break;
      }
      if (s_.substr(pos_).starts_with("/>")) {
        pos_ += 2;
        empty = true;
        break;
      }
      // If skip_spaces did not move, nothing separates this attribute from what came before, so
      // a="1"b="2" is refused. The two tag endings are tested earlier because they need no space.
      if (pos_ == before) return std::unexpected(malformed("expected white space before an attribute" + where()));
      auto key = name();
      if (!key) return std::unexpected(std::move(key.error()));
      // Namespace declarations count towards this limit too, since their names go into keys_ with
      // the others.
      if (keys_.size() >= MAX_XML_ATTRIBUTES)
        return std::unexpected(
            malformed(fmt::format("too many attributes on one element (limit {})", MAX_XML_ATTRIBUTES)));
      if (seen_before(*key)) return std::unexpected(malformed(fmt::format("duplicate attribute '{}'", *key)));
      keys_.push_back(*key);
      skip_spaces();
      if (pos_ >= s_.size() || s_[pos_] != '=')
        return std::unexpected(malformed(fmt::format("expected '=' after attribute '{}'", *key)));
      ++pos_;
      skip_spaces();
      if (pos_ >= s_.size() || (s_[pos_] != '"' && s_[pos_] != '\''))
        return std::unexpected(malformed(fmt::format("attribute '{}' value is not quoted", *key)));
      const char quote = s_[pos_++];
      std::string value;
      while (true) {
        if (pos_ >= s_.size()) return std::unexpected(malformed("unterminated attribute value"));
        char c = s_[pos_];
        if (c == quote) {
          ++pos_;
          break;
        }
        if (c == '<') return std::unexpected(malformed("'<' in an attribute value" + where()));
        if (c == '&') {
          if (auto r = reference(value); !r) return std::unexpected(std::move(r.error()));
          continue;
        }
        // Attribute-value normalisation (no DTD, so every attribute is CDATA): each
        // literal white-space character becomes a space; references keep theirs.
        std::size_t start = pos_;
        while (pos_ < s_.size() && s_[pos_] != quote && s_[pos_] != '<' && s_[pos_] != '&') ++pos_;
        if (auto ok = check_chars(start, pos_); !ok) return std::unexpected(std::move(ok.error()));
        // Only the run just added is normalised. In a value made of &#9; and then a literal tab,
        // the first tab already lies before from and stays a tab, while the second becomes a
        // space. CR needs no case here, as the constructor has turned literal ones into LF.
        const std::size_t from = value.size();
        value.append(s_.substr(start, pos_ - start));
        for (std::size_t i = from; i < value.size(); ++i) {
          if (value[i] == '\t' || value[i] == '\n') value[i] = ' ';
        }
      }
      if (auto bad = utf8::describe_error(value)) return std::unexpected(malformed(*bad));
      if (*key == "xmlns") {
        if (auto fault = declaration_fault(std::nullopt, value)) return std::unexpected(malformed(std::move(*fault)));
        declared.push_back(NamespaceBinding{std::nullopt, std::move(value)});
      } else if (key->starts_with("xmlns:")) {
        const std::string_view prefix = key->substr(6);
        if (prefix.find(':') != std::string_view::npos)
          return std::unexpected(malformed(fmt::format("invalid qualified name '{}'", *key)));
        if (auto fault = declaration_fault(prefix, value)) return std::unexpected(malformed(std::move(*fault)));
        declared.push_back(NamespaceBinding{std::string(prefix), std::move(value)});
      } else {
        if (auto ok = check_qname(*key); !ok) return ok;
        XmlAttribute attribute;
        split_qname(*key, attribute.prefix, attribute.local_name);
        attribute.value = std::move(value);
        element->attributes.push_back(std::move(attribute));
      }
      if (declared.size() > MAX_NAMESPACE_DECLARATIONS)
        return std::unexpected(malformed(
            fmt::format("more than {} namespace declarations on one element", MAX_NAMESPACE_DECLARATIONS)));
    }
    // Read while the top of the stack is still the parent, before this element is pushed. An
    // element without declarations shares its parent's scope, and a root without them gets an
    // empty scope, so the pointer is set in either case.
    std::shared_ptr<const NamespaceScope> parent_scope = stack_.empty() ? nullptr : stack_.back()->scope;
    if (declared.empty()) {
      element->scope = parent_scope ? parent_scope : std::make_shared<const NamespaceScope>();
    } else {
      element->scope = std::make_shared<const NamespaceScope>(NamespaceScope{parent_scope, std::move(declared)});
    }
    if (empty) {
      close(std::move(element));
      return {};
    }
    // Elements that stay open are counted here; an empty one has returned already and may sit one
    // level deeper. The limit also bounds the recursive walks over the finished tree. Its error
    // kind is PayloadTooLarge, not MalformedXml.
    if (stack_.size() >= MAX_XML_DEPTH)
      return std::unexpected(SamlVerifyError::of(Kind::PayloadTooLarge,
                                                 fmt::format("element nesting exceeds depth {}", MAX_XML_DEPTH)));
    open_names_.emplace_back(*tag);
    stack_.push_back(std::move(element));
    return {};
  }

  // A finished element goes to its parent, or becomes the root (the last one wins).
  void close(std::unique_ptr<XmlElement> element) {
    if (stack_.empty()) {
      root_.emplace(std::move(*element));
    } else {
      stack_.back()->children.emplace_back(std::move(element));
    }
  }

  std::expected<void, SamlVerifyError> end_tag() {
    pos_ += 2;
    auto tag = name();
    if (!tag) return std::unexpected(std::move(tag.error()));
    skip_spaces();
    if (pos_ >= s_.size() || s_[pos_] != '>') return std::unexpected(malformed("malformed end tag" + where()));
    ++pos_;
    if (stack_.empty()) return std::unexpected(malformed("unbalanced end tag"));
    // Names are compared as written, prefix included: a:x cannot be closed by b:x, even when both
    // prefixes stand for the same namespace. back() relies on the test for an empty stack above.
    if (open_names_.back() != *tag)
      return std::unexpected(
          malformed(fmt::format("end tag </{}> does not match start tag <{}>", *tag, open_names_.back())));
    open_names_.pop_back();
    // The element must leave the stack before close() runs, because close() attaches it to
    // whatever is on top. Without the pop the top would be the pointer just moved from, which is
    // null.
    std::unique_ptr<XmlElement> element = std::move(stack_.back());
    stack_.pop_back();
    close(std::move(element));
    return {};
  }
};

}  // namespace

// The tree keeps its own strings, so the caller may release the input once this returns.
std::expected<XmlElement, SamlVerifyError> parse_document(std::string_view bytes) { return Reader(bytes).run(); }

}  // namespace rudivir::saml_verify
