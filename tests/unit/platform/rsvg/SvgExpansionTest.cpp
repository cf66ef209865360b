#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "platform/rsvg/SvgExpansion.hpp"

namespace kestrune {
namespace {

constexpr const char* open =
    "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\">";

// levels of groups, each drawing the one below twice: the billion laughs of SVG.
std::string nested(int levels) {
  std::string svg = std::string(open) + "<defs><rect id=\"l0\" width=\"4\" height=\"4\"/>";
  for (int i = 1; i <= levels; ++i) {
    const auto below = "#l" + std::to_string(i - 1);
    svg += "<g id=\"l" + std::to_string(i) + "\"><use xlink:href=\"" + below + "\"/><use href=\"" + below +
           "\"/></g>";
  }
  return svg + "</defs><use xlink:href=\"#l" + std::to_string(levels) + "\"/></svg>";
}

TEST(SvgExpansion, CountsEachElementOnceForItselfAndOnceForEveryReferenceThatDrawsIt) {
  struct Case {
    const char* name;
    std::string document;
    std::size_t count;
  };
  const std::string svg = open;
  const Case cases[] = {
      {"plain", svg + "<rect/><circle/></svg>", 3},
      // svg, defs, the group of three, and each use with another three.
      {"use of a group",
       svg + "<defs><g id=\"a\"><rect/><rect/></g></defs><use xlink:href=\"#a\"/><use href=\" #a \"/></svg>",
       13},
      // A pattern drawn by a fill and a stroke, one in a style, quoted and spaced.
      {"url references",
       svg + "<pattern id=\"p\"><rect/><rect/></pattern><rect fill=\"url(#p)\"/>"
             "<rect style=\"stroke: url( '#p' ); fill:none\"/></svg>",
       12},
      {"templates named by href",
       svg + "<linearGradient id=\"g\"><stop/></linearGradient>"
             "<linearGradient id=\"h\" xlink:href=\"#g\"/></svg>",
       6},
      // What names nothing here is never loaded, so draws nothing more.
      {"unresolved references",
       svg + "<use href=\"#missing\"/><use href=\"other.svg#a\"/><rect fill=\"url(#none)\"/></svg>", 4},
      // The first element of an identifier is the one drawn.
      {"repeated identifier", svg + "<g id=\"a\"/><g id=\"a\"><rect/><rect/></g><use href=\"#a\"/></svg>", 7},
      {"nesting doubled 8 times", nested(8), 3041},
  };
  for (const auto& c : cases) EXPECT_EQ(SvgExpansion::count(c.document, 100'000), c.count) << c.name;
}

TEST(SvgExpansion, ReadingStopsOncePastTheLimitAndRefusesWhatCannotBeCounted) {
  // 2^29 references in 2 KB: counted past the limit at once, without following them all.
  const auto start = std::chrono::steady_clock::now();
  const auto laughs = SvgExpansion::count(nested(29), 50'000);
  ASSERT_TRUE(laughs);
  EXPECT_GT(*laughs, 50'000u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  // The limit is inclusive; elements alone reach it too.
  const std::string svg = open;
  EXPECT_EQ(SvgExpansion::count(svg + "<rect/><rect/></svg>", 3), 3u);
  EXPECT_GT(SvgExpansion::count(svg + "<rect/><rect/><rect/></svg>", 3), 3u);

  std::string entities = "<!DOCTYPE svg [<!ENTITY a \"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\">";
  for (char c = 'b'; c <= 'j'; ++c) {
    const std::string below(1, static_cast<char>(c - 1));
    entities += std::string("<!ENTITY ") + c + " \"&" + below + ";&" + below + ";&" + below + ";&" + below +
                ";&" + below + ";&" + below + ";&" + below + ";&" + below + ";&" + below + ";&" + below +
                ";\">";
  }
  entities += "]>" + svg + "<text>&j;</text></svg>";
  const std::string refused[] = {
      svg + "<g id=\"a\"><use href=\"#a\"/></g></svg>",                                    // draws itself
      svg + "<g id=\"a\"><use href=\"#b\"/></g><g id=\"b\"><use href=\"#a\"/></g></svg>",  // each the other
      svg + "<rect fill=\"url(#r)\" id=\"r\"/></svg>",  // fills with itself
      svg + "<rect></svg>",                             // not XML
      entities,                                         // text entities expanding to 40 GB
  };
  for (const auto& document : refused) EXPECT_FALSE(SvgExpansion::count(document, 50'000)) << document;
  // Declared entities that only shorten the document are read as librsvg reads them.
  EXPECT_EQ(SvgExpansion::count("<!DOCTYPE svg [<!ENTITY r \"<rect/>\">]>" + svg + "&r;&r;</svg>", 100), 3u);
}

}  // namespace
}  // namespace kestrune
