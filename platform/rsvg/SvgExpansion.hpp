#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace kestrune {

// How many elements an SVG document draws once its references are followed,
// found by reading it with expat before librsvg sees it. A renderer's work
// grows with that number, not with the document's size: a few kilobytes of
// nested <use> references name billions of elements. An element counts once
// for itself and once more for every time a reference makes it drawn again:
// an href naming an element of the document (<use>, and the templates a
// pattern, gradient or filter image takes from another) and a url(#…) in an
// attribute (fills, strokes, clips, masks, markers, filters).
namespace SvgExpansion {

// The expanded element count, or any number above limit once it passes limit
// (the read stops there, so the work and memory of counting stay bounded by
// limit too). Nothing when the document is not well-formed XML, grows past
// expat's entity amplification bound, or refers to itself in a cycle.
std::optional<std::size_t> count(std::string_view document, std::size_t limit);

}  // namespace SvgExpansion

}  // namespace kestrune
