/*
 * Appends the parts into one string; an empty doc still leaves the complete signature marker, so
 * the signature remains readable.
 */
#include "toolkit/docs.h"

namespace rudivir::python {

std::string signature_doc(std::string_view name, std::string_view signature, std::string_view doc) {
  std::string out;
  out.reserve(name.size() + signature.size() + doc.size() + 6);
  out += name;
  out += '(';
  out += signature;
  out += ")\n--\n\n";
  out += doc;
  return out;
}

}  // namespace rudivir::python
