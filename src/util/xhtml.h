#pragma once
#include <string>
#include <string_view>

namespace orvel::util {

// Parses an HTML body fragment the way a browser would (HTML5 rules) and writes it back as
// well-formed XHTML: every element closed, void elements self-closed, text and attribute values
// escaped. Presentational markup of old e-books is mapped to its modern form: center becomes a
// div and font-like wrappers a span, align becomes a text-align style, and attributes that are
// not valid on the element are dropped. Elements the parser does not know are unwrapped (their
// content stays). Inline SVG keeps its own names and gets its namespaces declared.
std::string html_fragment_to_xhtml(std::string_view html);

}  // namespace orvel::util
