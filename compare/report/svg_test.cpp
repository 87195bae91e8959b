// The SVG reader: a chart inlined with its ids prefixed, refused when it could reach outside
// itself or is not well-formed.
#include "compare/report/svg.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The raw string needs the delimiter svg because the chart itself holds )" (after url(#fade), for
// one), which would end a plain raw literal. The XML declaration starts right after the opening
// bracket, so nothing stands before it, while a line break follows </svg>.
const char* SMALL_SVG = R"svg(<?xml version="1.0" encoding="utf-8"  standalone="no"?>
<!DOCTYPE svg PUBLIC "-//W3C//DTD SVG 1.1//EN" "http://www.w3.org/Graphics/SVG/1.1/DTD/svg11.dtd">
<!-- a comment before the root -->
<svg viewBox="0 0 100 50" xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink">
<title>a &amp; b &lt;c&gt; &#233;&#x20AC;</title>
<defs><linearGradient id='fade'><stop offset='0' stop-color='#1f77b4'/></linearGradient>
<circle id='gpPt5' r='1'/></defs>
<!-- inside -->
<rect x="0" y="0" width="100" height="50" fill="url(#fade)" style="stroke: url( '#fade' )"/>
<use xlink:href='#gpPt5' x="3"/><use href="#gpPt5"/>
<text xml:space="preserve"><![CDATA[1 < 2 & "q"]]></text>
</svg>
)svg";

TEST(Svg, InlinedWithItsIdsPrefixedAndNothingFromOutside) {
    Result<std::string> svg = svg_inline(SMALL_SVG, "chart1-");
    // A fatal check, since the lines below read the value through *svg and svg->.
    ASSERT_TRUE(svg) << svg.message();
    // rfind with position 0 matches only at the very start, so this proves both that the
    // declaration, doctype and first comment are gone and that the root keeps viewBox but loses
    // its two xmlns attributes.
    EXPECT_EQ(svg->rfind("<svg viewBox=\"0 0 100 50\">", 0), 0u) << *svg;
    EXPECT_EQ(svg->substr(svg->size() - 6), "</svg>");
    // The pieces show values decoded and written anew: &#233; is U+00E9, in UTF-8 the bytes C3 A9,
    // and &#x20AC; is U+20AC, the bytes E2 82 AC. Attributes quoted with ' come out quoted with ",
    // and a ' inside a value becomes &#39;. The prefix has to appear alike on an id and on the
    // references to it, or the gradient and the circle would no longer be found.
    for (const char* part : {
             "<title>a &amp; b &lt;c&gt; \xC3\xA9\xE2\x82\xAC</title>",
             "<linearGradient id=\"chart1-fade\">",
             "<circle id=\"chart1-gpPt5\" r=\"1\"/>",
             "fill=\"url(#chart1-fade)\"",
             "style=\"stroke: url( &#39;#chart1-fade&#39; )\"",
             "<use xlink:href=\"#chart1-gpPt5\" x=\"3\"/>",
             "<use href=\"#chart1-gpPt5\"/>",
             "<text xml:space=\"preserve\">1 &lt; 2 &amp; &quot;q&quot;</text>",
         }) {
        EXPECT_NE(svg->find(part), std::string::npos) << part << "\nin\n" << *svg;
    }
    // In the input "http" occurs just in the doctype and the namespace declarations, so its
    // absence shows that no address from either was carried over.
    for (const char* gone : {"<?xml", "DOCTYPE", "<!--", "http", "xmlns", "CDATA"}) {
        EXPECT_EQ(svg->find(gone), std::string::npos) << gone;
    }
}

// Each case pairs a document with a piece of the message it must give, so a document refused for
// some other reason than the one meant fails the test too.
TEST(Svg, ChartsThatReachOutsideOrAreNotWellFormedAreRefused) {
    // Wraps a body in a sound root, so that what is wrong with the document comes from the body
    // alone.
    auto svg = [](const std::string& body) {
        return "<svg viewBox=\"0 0 1 1\">" + body + "</svg>";
    };
    // Cases that need a broken root, a doctype or a cut-off end are written out whole instead of
    // through svg(). Some pin down the order of work: &#104; is the letter h, so a reference must
    // be decoded before it is judged, and URL( must be recognised whatever its case. <svgx/> shows
    // that the root's name is compared whole, not by its beginning.
    const struct {
        std::string svg;
        const char* reason;
    } cases[] = {
        {svg("<script>alert(1)</script>"), "the element <script>"},
        {svg("<style>@import url(x.css);</style>"), "the element <style>"},
        {svg("<image href=\"http://x.invalid/a.png\"/>"), "the element <image>"},
        {svg("<foreignObject/>"), "the element <foreignObject>"},
        {svg("<a href=\"#x\"/>"), "the element <a>"},
        {svg("<animate attributeName=\"href\"/>"), "the element <animate>"},
        {svg("<set/>"), "the element <set>"},
        {svg("<rect onload=\"alert(1)\"/>"), "an event handler attribute (onload)"},
        {svg("<rect OnClick=\"x\"/>"), "an event handler attribute (OnClick)"},
        {svg("<use href=\"http://x.invalid/s.svg#a\"/>"), "a reference outside the chart (href)"},
        {svg("<use xlink:href=\"other.svg#a\"/>"), "a reference outside the chart (xlink:href)"},
        {svg("<use href=\"&#104;ttp://x.invalid/#a\"/>"), "a reference outside the chart"},
        {svg("<rect fill=\"url(http://x.invalid/p)\"/>"), "a url(...) that refers outside"},
        {svg("<rect style=\"fill: URL(//x.invalid/p)\"/>"), "a url(...) that refers outside"},
        {svg("<rect style=\"fill: url(&#39;x&#39;)\"/>"), "a url(...) that refers outside"},
        {"<html><svg/></html>", "the document's root is not <svg>"},
        {"", "the document's root is not <svg>"},
        {"<svgx/>", "the document's root is not <svg>"},
        {"<svg><g></svg>", "</svg> where </g> was due"},
        {"<svg><g>", "the element <g> is not closed"},
        {"<svg>", "the element <svg> is not closed"},
        {svg("<rect x=\"1\" x=\"2\"/>"), "the attribute x given twice"},
        {svg("<rect x=1/>"), "the attribute x without a quoted value"},
        {svg("<rect x/>"), "the attribute x without a value"},
        {svg("<rect x=\"1\"y=\"2\"/>"), "attributes of <rect> run together"},
        {svg("<rect x=\"a<b\"/>"), "a '<' inside an attribute value"},
        {svg("<text>a & b</text>"), "an '&' that starts no entity"},
        {svg("<text>&nbsp;</text>"), "an entity the chart does not define: &nbsp;"},
        {svg("<text>&#xD800;</text>"), "a character reference to no character"},
        {svg("<text>&#0;</text>"), "a character reference to no character"},
        {svg("<text>&#x110000;</text>"), "above U+10FFFF"},
        {svg("<text>&#12a;</text>"), "a character reference with a stray character"},
        {svg("<?php x ?>"), "a processing instruction"},
        {svg("<!ENTITY x \"y\">"), "a declaration inside the chart"},
        {svg("<!-- not closed"), "a comment that does not end"},
        {svg("<![CDATA[ not closed"), "a CDATA section that does not end"},
        {"<!DOCTYPE svg [<!ENTITY x \"boom\">]><svg/>", "a doctype with an internal subset"},
        {"<svg/><svg/>", "something after the root element"},
        {"<svg/>trailing", "something after the root element"},
        {"<svg viewBox=\"0 0 1 1\"><rect x=\"1\"", "the tag <rect> does not end"},
        {"<svg viewBox=\"0 0 1 1", "the value of viewBox does not end"},
    };
    for (const auto& c : cases) {
        Result<std::string> refused = svg_inline(c.svg, "c-");
        EXPECT_FALSE(refused) << c.svg;
        // The reason may stand anywhere in the message, which leaves room for the place of the
        // fault around it.
        EXPECT_NE(refused.message().find(c.reason), std::string::npos) << c.svg << "\n"
                                                                       << refused.message();
        EXPECT_EQ(refused.message().rfind("the chart is refused: ", 0), 0u) << refused.message();
    }
    // The counterpart of the refusals: an empty root passes, and so do blanks and a comment after
    // it, whereas "<svg/>trailing" above does not.
    EXPECT_TRUE(svg_inline("<svg/>", "c-"));
    EXPECT_TRUE(svg_inline("<svg/>\n<!-- after -->\n", "c-"));
}

}  // namespace
