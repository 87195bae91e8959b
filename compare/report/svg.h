// The SVG reader: a chart that a tool wrote, made fit to stand inside the comparison's page
// (compare/report/html.h), or refused.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "sys/result.h"

// An SVG document made fit to stand inside the page, every id prefixed with `id_prefix` so
// that two charts' ids cannot clash. The XML declaration, a doctype without an internal
// subset, comments and namespace declarations (the HTML parser puts <svg> in its namespace)
// are dropped; CDATA becomes escaped text; text and attribute values are decoded and written
// again escaped. Refused, with a failure saying what and where, when the document is not
// well-formed (a tag not closed or closed out of order, a stray '<' or '&', an unknown entity,
// a duplicated attribute, anything after the root), when its root is not <svg>, or when it
// could reach outside itself or run code: an element outside the drawing elements (script,
// style, foreignObject, image, a, animation), an event handler attribute (on...), a reference
// (href, xlink:href) that is not to "#id" inside it, or a url(...) that is not url(#id).
Result<std::string> svg_inline(std::string_view svg, std::string_view id_prefix);
