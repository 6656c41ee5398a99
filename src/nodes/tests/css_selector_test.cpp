// The web-scraping node's selector engine and extraction over gumbo's tree.
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "nodes/http/web_scraping_node.h"

namespace rudivir::nodes {
namespace {

// The two p elements and the span follow one another without whitespace, and the last div holds
// nothing at all, so the sibling and :empty rows below depend on this exact spacing.
constexpr std::string_view kPage = R"(<html><body>
<div id="main" class="box wide"><p class="lead">one</p><p>two <b>bold</b></p><span lang="en-US">s</span></div>
<ul><li>a</li><li>b</li><li>c</li><li>d</li></ul>
<a href="/x" data-k="v">link</a><a>bare</a><div class="empty"></div>
</body></html>)";

// Asks for limit 0, which sets no cap. A refused selector records a failure and yields an empty
// vector, so rows that want no match still tell "matched nothing" from "failed to parse".
std::vector<std::string> select(std::string_view selector, std::string_view extract = "text") {
  auto r = scrape_html(kPage, selector, extract, 0);
  EXPECT_TRUE(r) << selector << ": " << (r ? "" : r.error());
  return r ? *r : std::vector<std::string>{};
}

TEST(CssSelector, Matches) {
  using V = std::vector<std::string>;
  struct Case {
    std::string_view selector;
    V want;
  };
  // Matches come back in document order, and an element hit by two parts of a comma list appears
  // once: the link satisfies both a[href^='/'] and a[data-k=v]. For -n+2, n=0 gives position 2 and
  // n=1 gives 1, hence a and b.
  const Case cases[] = {
      {"p", {"one", "two bold"}},
      {"#main > p.lead", {"one"}},
      {"div.box.wide p b", {"bold"}},
      {"body > div > span[lang|=en]", {"s"}},
      {"li:first-child, li:last-child", {"a", "d"}},
      {"li:nth-child(2n+1)", {"a", "c"}},
      {"li:nth-child(even)", {"b", "d"}},
      {"li:nth-child(-n+2)", {"a", "b"}},
      {"li + li + li", {"c", "d"}},
      {"p ~ span", {"s"}},
      {"a[href^='/'], a[data-k=v]", {"link"}},
      {"a:not([href])", {"bare"}},
      {"div:empty", {""}},
      {"*#main > *:only-child", {}},
      {"table", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(select(c.selector), c.want) << c.selector;
}

TEST(CssSelector, ExtractsHtmlAndAttributes) {
  EXPECT_EQ(select("p", "html"), (std::vector<std::string>{"one", "two <b>bold</b>"}));
  // An element without the attribute still yields an entry, an empty string, so results stay
  // aligned with the matched elements.
  EXPECT_EQ(select("a", "href"), (std::vector<std::string>{"/x", ""}));
  EXPECT_EQ(select("a", "TEXT"), (std::vector<std::string>{"", ""}));  // an attribute name, not the text
  auto limited = scrape_html("<p>a</p><p>b</p>", "p", "text", 1);
  EXPECT_EQ(*limited, std::vector<std::string>{"a"});
  // A negative limit acts like 0 and returns both paragraphs.
  EXPECT_EQ(scrape_html("<p>a<b>b</b></p><p>c</p>", "body > p", "text", -5)->size(), 2u);
  // Output is serialized anew: the attribute gets double quotes, so its inner quote must become
  // &quot;, and br gets no end tag.
  auto escaped = scrape_html(R"(<p title='a"b'>x &amp; &lt;y&gt;<br>z</p>)", "body", "html", 0);
  EXPECT_EQ(escaped->front(), R"(<p title="a&quot;b">x &amp; &lt;y&gt;<br>z</p>)");
}

TEST(CssSelector, RefusesMalformedSelectors) {
  // An unsupported pseudo-class such as :hover is an error, unlike a valid selector that matches
  // nothing.
  for (std::string_view bad : {"p[", "", "p,", "a >", "li:nth-child(x)", "p:hover", "[=x]", "p[a=\"x]", "#"}) {
    EXPECT_FALSE(scrape_html(kPage, bad, "text", 0)) << bad;
  }
}

}  // namespace
}  // namespace rudivir::nodes
