/*
 * Reads an SVG document strictly and writes it out again as markup to be placed inside an HTML
 * page, or refuses it with a reason and a byte position. svg_inline runs an SvgReader, which skips
 * the prolog, then walks the root element and what it holds in one forward pass. Its methods share
 * the position at_ and append to out_ what they accept. Text and attribute values are decoded,
 * checked in that form and escaped again, and ids and the references to them get the caller's
 * prefix.
 */
#include "compare/report/svg.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "compare/report/html.h"

namespace {

// A strict XML tokenizer for the documents charting tools write.

// The elements a chart may hold: drawing, text, grouping, paint servers, filters. Nothing
// that loads (image, feImage), runs (script, animation with its values) or embeds (foreignObject).
const std::set<std::string_view> SVG_ELEMENTS = {
    "svg",
    "g",
    "defs",
    "title",
    "desc",
    "path",
    "rect",
    "circle",
    "ellipse",
    "line",
    "polyline",
    "polygon",
    "text",
    "tspan",
    "textPath",
    "use",
    "symbol",
    "marker",
    "clipPath",
    "mask",
    "pattern",
    "linearGradient",
    "radialGradient",
    "stop",
    "filter",
    "feFlood",
    "feComposite",
    "feOffset",
    "feGaussianBlur",
    "feMerge",
    "feMergeNode",
    "feBlend",
    "feColorMatrix",
    "feMorphology",
    "switch",
};

// The colon counts as a letter, so a prefixed name such as xlink:href is read as one name. Only
// ASCII is accepted: any other byte ends the name.
bool is_name_start(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':';
}
bool is_name_char(char c) {
    return is_name_start(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
}
bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Changes ASCII letters only and does not depend on the locale; bytes of UTF-8 sequences pass
// through unchanged.
char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// `prefix` must be given in lower case, as only the text is lowered before comparing.
bool starts_with_no_case(std::string_view text, size_t at, std::string_view prefix) {
    // The min keeps the subtraction from wrapping around when `at` lies beyond the end of the
    // text.
    if (text.size() - std::min(at, text.size()) < prefix.size()) {
        return false;
    }
    for (size_t k = 0; k < prefix.size(); ++k) {
        if (lower(text[at + k]) != prefix[k]) {
            return false;
        }
    }
    return true;
}

// Holds views of the document and the prefix, so both must outlive it. One object reads one
// document: nothing resets the position or the output.
class SvgReader {
  public:
    SvgReader(std::string_view svg, std::string_view prefix) : in_(svg), prefix_(prefix) {}

    Result<std::string> read() {
        // The second step runs only if the first succeeded, and on failure the output gathered so
        // far is dropped. The member fail() hides the global one that makes a Result, hence the
        // "::" below.
        if (!skip_prolog() || !read_root()) {
            return ::fail("the chart is refused: " + problem_ + " (at byte " + std::to_string(at_) +
                          ")");
        }
        return out_;
    }

  private:
    // Returns false so that a caller can record the reason and leave in one statement.
    bool fail(const std::string& problem) {
        problem_ = problem;
        return false;
    }

    // Near the end of the document the piece compared is shorter than `s`, which gives false. at_
    // must not exceed the document's size, or substr would throw.
    bool looking_at(std::string_view s) const { return in_.substr(at_, s.size()) == s; }

    void skip_spaces() {
        while (at_ < in_.size() && is_space(in_[at_])) {
            ++at_;
        }
    }

    // Moves past the next `end`; false if there is none.
    bool skip_past(std::string_view end) {
        // When `end` is missing at_ stays put, so the reported position is where the unfinished
        // construct began.
        size_t found = in_.find(end, at_);
        if (found == std::string_view::npos) {
            return false;
        }
        at_ = found + end.size();
        return true;
    }

    // An empty result means that no name starts here, and at_ has not moved; the callers turn that
    // into an error of their own.
    std::string_view read_name() {
        size_t start = at_;
        if (at_ < in_.size() && is_name_start(in_[at_])) {
            while (at_ < in_.size() && is_name_char(in_[at_])) {
                ++at_;
            }
        }
        return in_.substr(start, at_ - start);
    }

    // The XML declaration, comments and a doctype before the root.
    bool skip_prolog() {
        // These parts are taken in any order and number, and none is copied to the output. The
        // first thing of another kind ends the loop and is left for read_root to judge.
        for (;;) {
            skip_spaces();
            if (looking_at("<?xml")) {
                if (!skip_past("?>")) {
                    return fail("an XML declaration that does not end");
                }
            } else if (looking_at("<!--")) {
                if (!skip_past("-->")) {
                    return fail("a comment that does not end");
                }
            } else if (starts_with_no_case(in_, at_, "<!doctype")) {
                size_t end = in_.find('>', at_);
                if (end == std::string_view::npos) {
                    return fail("a doctype that does not end");
                }
                // With an internal subset the first '>' may belong to a declaration inside it, but
                // the '[' stands before that, so it is still found. Refusing it means that no
                // entity beyond the predefined ones has to be known.
                if (in_.substr(at_, end - at_).find('[') != std::string_view::npos) {
                    return fail("a doctype with an internal subset (entity definitions)");
                }
                at_ = end + 1;
            } else {
                return true;
            }
        }
    }

    // An entity reference at at_ ('&'), decoded into `code`, moving past it.
    bool read_entity(uint32_t& code) {
        // The limit leaves at most 11 characters between '&' and ';', enough for the longest
        // reference normally written, "#x10FFFF". A bare '&' is therefore not paired with a
        // semicolon far away.
        size_t end = in_.find(';', at_);
        if (end == std::string_view::npos || end - at_ > 12) {
            return fail("an '&' that starts no entity");
        }
        std::string_view name = in_.substr(at_ + 1, end - at_ - 1);
        // The five entities XML predefines. Their names are matched exactly, case included.
        static constexpr std::array<std::pair<std::string_view, uint32_t>, 5> NAMED = {
            {{"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}}};
        for (const auto& [n, c] : NAMED) {
            if (name == n) {
                code = c;
                at_ = end + 1;
                return true;
            }
        }
        if (name.size() >= 2 && name[0] == '#') {
            // Only a small 'x' marks hexadecimal, as in XML; a capital one is refused below as a
            // stray character.
            bool hex = name[1] == 'x';
            std::string_view digits = name.substr(hex ? 2 : 1);
            uint32_t value = 0;
            for (char d : digits) {
                uint32_t v;
                if (d >= '0' && d <= '9') {
                    v = static_cast<uint32_t>(d - '0');
                } else if (hex && lower(d) >= 'a' && lower(d) <= 'f') {
                    v = static_cast<uint32_t>(lower(d) - 'a' + 10);
                } else {
                    return fail("a character reference with a stray character");
                }
                // "#x41" gives 4 and then 4 * 16 + 1 = 65, the letter A. Testing the limit after
                // each digit keeps the value small enough that the next multiplication cannot
                // overflow 32 bits, however many digits follow.
                value = value * (hex ? 16 : 10) + v;
                if (value > 0x10FFFF) {
                    return fail("a character reference above U+10FFFF");
                }
            }
            // Refuses a reference without digits, the null character and the surrogates, which are
            // not characters by themselves.
            if (digits.empty() || value == 0 || (value >= 0xD800 && value <= 0xDFFF)) {
                return fail("a character reference to no character");
            }
            code = value;
            at_ = end + 1;
            return true;
        }
        return fail("an entity the chart does not define: &" + std::string(name) + ";");
    }

    // Character data up to `stop` (a '<', or the quote ending a value), its references decoded
    // into UTF-8 (escaped again when written out). A '<' in an attribute value is refused, as
    // XML refuses it.
    bool read_text(char stop, std::string& decoded) {
        // Running out of input also ends the loop with success, so the caller has to check that
        // the stop character is really there.
        while (at_ < in_.size() && in_[at_] != stop) {
            char c = in_[at_];
            // Reached only when `stop` is a quote, since in element text a '<' ends the loop
            // first.
            if (c == '<') {
                return fail("a '<' inside an attribute value");
            }
            if (c == '&') {
                uint32_t code = 0;
                if (!read_entity(code)) {
                    return false;
                }
                // The decoded character is appended and not scanned again, so an escaped '&'
                // followed by "lt;" stays text and does not turn into a '<'.
                html_append_utf8(decoded, code);
                continue;
            }
            decoded += c;
            ++at_;
        }
        return true;
    }

    // A reference inside the chart ("#id") with the prefix put in; false for any other.
    bool internal_reference(std::string_view value, std::string& rewritten) const {
        // The '#' has to be the very first character; a leading space makes the reference count as
        // external. With the prefix "c1-", "#a" becomes "#c1-a".
        if (value.empty() || value[0] != '#') {
            return false;
        }
        rewritten = "#" + std::string(prefix_) + std::string(value.substr(1));
        return true;
    }

    // Every url(...) in `value` pointed at "#id" inside the chart, with the prefix put in.
    bool rewrite_urls(const std::string& value, std::string& rewritten) {
        // Copies the value piece by piece and puts the prefix after each '#'. With the prefix
        // "p-", "url(#g) url(#h)" becomes "url(#p-g) url(#p-h)".
        rewritten.clear();
        size_t from = 0;
        for (;;) {
            size_t found = std::string::npos;
            // Searched without regard to case because CSS function names ignore it.
            for (size_t k = from; k + 4 <= value.size(); ++k) {
                if (starts_with_no_case(value, k, "url(")) {
                    found = k;
                    break;
                }
            }
            if (found == std::string::npos) {
                rewritten.append(value, from);
                return true;
            }
            size_t k = found + 4;
            // The reference may be quoted or have spaces before it; these are stepped over to find
            // the '#' and are still copied below.
            while (k < value.size() &&
                   (is_space(value[k]) || value[k] == '"' || value[k] == '\'')) {
                ++k;
            }
            if (k >= value.size() || value[k] != '#') {
                return fail("a url(...) that refers outside the chart");
            }
            // Copies everything since the last stop up to and including the '#', so that the
            // prefix lands directly before the id.
            rewritten.append(value, from, k + 1 - from);
            rewritten += prefix_;
            from = k + 1;
        }
    }

    // One attribute of the element `element`, into the output tag `tag`.
    bool read_attribute(std::string& tag, std::set<std::string>& seen) {
        std::string_view name = read_name();
        if (name.empty()) {
            return fail("an attribute without a name");
        }
        std::string key(name);
        // XML allows an attribute once per element, so a repeated one is refused and no choice
        // between the two values is needed.
        if (!seen.insert(key).second) {
            return fail("the attribute " + key + " given twice");
        }
        skip_spaces();
        if (at_ >= in_.size() || in_[at_] != '=') {
            return fail("the attribute " + key + " without a value");
        }
        ++at_;
        skip_spaces();
        if (at_ >= in_.size() || (in_[at_] != '"' && in_[at_] != '\'')) {
            return fail("the attribute " + key + " without a quoted value");
        }
        char quote = in_[at_++];
        // Decoded before the checks below, so they see the characters meant and not their
        // spelling: "#" written as a character reference is still found as "#".
        std::string value;
        if (!read_text(quote, value)) {
            return false;
        }
        // read_text also succeeds at the end of the input, so a missing closing quote shows only
        // here.
        if (at_ >= in_.size()) {
            return fail("the value of " + key + " does not end");
        }
        ++at_;  // the closing quote

        // An HTML parser ignores case in attribute names, so the rules below are applied to the
        // lowered name. The name is written out as the chart spells it.
        std::string lowered;
        for (char c : key) {
            lowered += lower(c);
        }
        if (lowered == "xmlns" || lowered.rfind("xmlns:", 0) == 0) {
            return true;  // the HTML parser gives <svg> and its attributes their namespaces
        }
        // Covers every name that begins with "on", with no list of events to keep up to date. The
        // whole chart is refused, not just the attribute dropped.
        if (lowered.rfind("on", 0) == 0) {
            return fail("an event handler attribute (" + key + ")");
        }
        // Both spellings get the prefix that ids get below. The two changes belong together:
        // without either one, references inside the chart would no longer find their targets.
        if (lowered == "href" || lowered == "xlink:href") {
            std::string rewritten;
            if (!internal_reference(value, rewritten)) {
                return fail("a reference outside the chart (" + key + ")");
            }
            value = rewritten;
        } else if (lowered == "id") {
            value = std::string(prefix_) + value;
        }
        // Run for each attribute that is kept, whatever its name, since url(...) can stand in many
        // of them, such as fill, clip-path, filter and style.
        std::string rewritten;
        if (!rewrite_urls(value, rewritten)) {
            return false;
        }
        tag += ' ';
        tag += key;
        // The output uses double quotes whichever quote the chart used, so the escaping of the
        // value has to cover the double quote.
        tag += "=\"";
        tag += html_escape(rewritten);
        tag += '"';
        return true;
    }

    // A start tag at at_ ('<' then a name), written out; `empty` when it closes itself.
    bool read_start_tag(std::string& name_out, bool& empty) {
        ++at_;
        std::string_view name = read_name();
        if (name.empty()) {
            return fail("a '<' that starts no tag");
        }
        // Compared with case, as XML names are: "linearGradient" is accepted and "lineargradient"
        // is not. A name with a namespace prefix is not in the list either and is refused.
        if (SVG_ELEMENTS.count(name) == 0) {
            return fail("the element <" + std::string(name) +
                        ">, which a chart inlined in the page may not hold");
        }
        std::string tag = std::string("<").append(name);
        std::set<std::string> seen;
        for (;;) {
            // Noted before the spaces are skipped, because afterwards nothing tells whether there
            // were any. XML requires a space before each attribute, so a="1"b="2" is refused.
            bool spaced = at_ < in_.size() && is_space(in_[at_]);
            skip_spaces();
            if (at_ >= in_.size()) {
                return fail("the tag <" + std::string(name) + "> does not end");
            }
            if (in_[at_] == '>' || looking_at("/>")) {
                empty = in_[at_] == '/';
                at_ += empty ? 2 : 1;
                break;
            }
            if (!spaced) {
                return fail("attributes of <" + std::string(name) + "> run together");
            }
            if (!read_attribute(tag, seen)) {
                return false;
            }
        }
        // The tag is gathered separately and reaches the output only here, once its end was found
        // and all its attributes were accepted.
        out_ += tag;
        out_ += empty ? "/>" : ">";
        name_out = std::string(name);
        return true;
    }

    bool read_root() {
        // The character after the name has to end it, so a root called "svgfoo" is not taken for
        // an svg element. A document that stops right after the name is refused too.
        if (!looking_at("<svg") || at_ + 4 >= in_.size() ||
            !(is_space(in_[at_ + 4]) || in_[at_ + 4] == '>' || in_[at_ + 4] == '/')) {
            return fail("the document's root is not <svg>");
        }
        // Names of the elements still open, innermost last. The first pass always reads the root's
        // start tag, so the branches that use open.back() never meet an empty stack. A root that
        // closes itself ends the loop at once.
        std::vector<std::string> open;
        do {
            if (at_ >= in_.size()) {
                return fail("the element <" + open.back() + "> is not closed");
            }
            if (in_[at_] != '<') {
                std::string text;
                if (!read_text('<', text)) {
                    return false;
                }
                // The text was decoded, so it has to be escaped again, or a decoded '<' would
                // become markup in the page.
                out_ += html_escape(text);
            } else if (looking_at("<!--")) {
                // Comments are dropped. This test and the CDATA one must come before the general
                // test for declarations, which starts with the same two characters and would
                // refuse both.
                if (!skip_past("-->")) {
                    return fail("a comment that does not end");
                }
            } else if (looking_at("<![CDATA[")) {
                size_t end = in_.find("]]>", at_);
                if (end == std::string_view::npos) {
                    return fail("a CDATA section that does not end");
                }
                // The opening mark is 9 characters long. What stands between the marks is literal,
                // with no references to decode, so it is only escaped and written as ordinary
                // text.
                out_ += html_escape(in_.substr(at_ + 9, end - at_ - 9));
                at_ = end + 3;
            } else if (looking_at("<?")) {
                return fail("a processing instruction inside the chart");
            } else if (looking_at("<!")) {
                return fail("a declaration inside the chart");
            } else if (looking_at("</")) {
                at_ += 2;
                std::string_view name = read_name();
                skip_spaces();
                // An end tag has to match the innermost open element exactly. An HTML parser would
                // repair wrong nesting in its own way, and the result could differ from what was
                // checked here.
                if (at_ >= in_.size() || in_[at_] != '>' || name != open.back()) {
                    return fail("</" + std::string(name) + "> where </" + open.back() +
                                "> was due");
                }
                ++at_;
                out_ += "</" + open.back() + ">";
                open.pop_back();
            } else {
                std::string name;
                bool empty = false;
                if (!read_start_tag(name, empty)) {
                    return false;
                }
                // An element that closes itself has no end tag to wait for, so it does not go on
                // the stack.
                if (!empty) {
                    open.push_back(name);
                }
            }
        } while (!open.empty());
        // After the root: only spaces and comments.
        for (;;) {
            // Spaces and comments here are accepted but not copied, so the output ends with the
            // root's end tag.
            skip_spaces();
            if (at_ >= in_.size()) {
                return true;
            }
            if (!looking_at("<!--") || !skip_past("-->")) {
                return fail("something after the root element");
            }
        }
    }

    std::string_view in_;
    std::string_view prefix_;
    // The next byte to read, at most in_.size(). Reported with a refusal, so it should not move
    // past a problem before fail() is called.
    size_t at_ = 0;
    // Holds accepted markup only, but is incomplete until read_root succeeds.
    std::string out_;
    std::string problem_;
};

}  // namespace

// Charts placed in the same page need different prefixes, or equal ids in them would clash and
// references could reach into the wrong chart. The reader lives only for this call and the result
// owns its text, so neither argument has to live on afterwards.
Result<std::string> svg_inline(std::string_view svg, std::string_view id_prefix) {
    return SvgReader(svg, id_prefix).read();
}
