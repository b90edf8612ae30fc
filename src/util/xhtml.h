#pragma once
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvel::util {

// Parses an HTML body fragment the way a browser would (HTML5 rules) and writes it back as
// well-formed XHTML: every element closed, void elements self-closed, text and attribute values
// escaped. Presentational markup of old e-books is mapped to its modern form: center becomes a
// div and font-like wrappers a span, align becomes a text-align style, and attributes that are
// not valid on the element are dropped. Elements the parser does not know are unwrapped (their
// content stays). Inline SVG keeps its own names and gets its namespaces declared.
std::string html_fragment_to_xhtml(std::string_view html);

// The same, cut at offsets of the source (ascending): part 0 is what comes before the first cut,
// part k what follows cut k, so there is one part more than cuts. A cut falls before the first
// node that begins at or after its offset. Every part is well-formed on its own: the elements
// open at a cut are closed before it and opened again after it (without their id, which stays
// with the first part).
std::vector<std::string> html_fragment_to_xhtml_parts(std::string_view html, std::span<const std::size_t> cuts);

}  // namespace orvel::util
