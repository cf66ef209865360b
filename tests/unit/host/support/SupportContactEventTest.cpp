/*
 * Checks how a script message, a handler name plus a JSON text, becomes a typed event or is
 * refused. Missing or wrongly typed fields take defaults, while an unknown type, a body that is no
 * JSON object, broken JSON or a breached size or depth bound gives nullopt.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "host/support/SupportContactEvent.hpp"

namespace kestrune {
namespace {

using Event = SupportContactEvent;

std::optional<Event> parse(const std::string& body, std::string_view name = Event::handlerName) {
  return Event::fromScriptMessage(name, body);
}

TEST(SupportContactEventTest, MessagesWithTheirDefaults) {
  struct Case {
    const char* body;
    std::optional<Event> expected;
  };
  // A field of the wrong type counts as absent: appId 7 reads "other", as a missing one does. The
  // type itself has no default, so without a known text there the message is refused.
  const std::vector<Case> cases = {
      {R"({"type":"ready","appId":"kestrune"})", Event{Event::Ready{"kestrune"}}},
      {R"({"type":"ready"})", Event{Event::Ready{"other"}}},
      {R"({"type":"ready","appId":7})", Event{Event::Ready{"other"}}},
      {R"({"type":"submitted","inquiryId":"Q-1","category":"bug"})", Event{Event::Submitted{"Q-1", "bug"}}},
      {R"({"type":"submitted","category":3})", Event{Event::Submitted{"", "other"}}},
      {R"({"type":"submitted","inquiryId":null,"extra":{"a":1}})", Event{Event::Submitted{"", "other"}}},
      {R"({"type":"network_error","reason":"offline"})", Event{Event::NetworkError{"offline"}}},
      {R"({"type":"network_error"})", Event{Event::NetworkError{"unknown"}}},
      {R"({"type":"networkError"})", std::nullopt},
      {R"({"type":"closed"})", std::nullopt},
      {R"({"type":1})", std::nullopt},
      {R"({"appId":"x"})", std::nullopt},
      {R"("ready")", std::nullopt},
      {R"(42)", std::nullopt},
      {R"(["ready"])", std::nullopt},
      {R"(null)", std::nullopt},
      {R"({"type":"ready")", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse(c.body), c.expected) << c.body;
}

TEST(SupportContactEventTest, RefusesOtherHandlersAndOversizedOrDeepBodies) {
  // The same body parses under the right name, so the name alone causes the refusal.
  EXPECT_EQ(parse(R"({"type":"ready"})", "otherHandler"), std::nullopt);

  // A body just inside the bound is read; one byte over is refused unread.
  const std::string head = R"({"type":"ready")";
  // The minus one leaves room for the closing brace, so head, padding and brace add up to exactly
  // the bound.
  std::string body = head + std::string(Event::maximumMessageBytes - head.size() - 1, ' ') + "}";
  ASSERT_EQ(body.size(), Event::maximumMessageBytes);
  EXPECT_EQ(parse(body), (Event{Event::Ready{"other"}}));
  // Blanks between tokens are valid JSON, so only the extra byte can cause the refusal.
  body.insert(head.size(), " ");
  EXPECT_EQ(parse(body), std::nullopt);

  // A text value longer than its bound refuses the whole message.
  EXPECT_EQ(
      parse(R"({"type":"submitted","inquiryId":")" + std::string(Event::maximumValueBytes + 1, 'q') + "\"}"),
      std::nullopt);
  // At exactly the bound the text comes back whole, not cut.
  EXPECT_EQ(
      parse(R"({"type":"submitted","inquiryId":")" + std::string(Event::maximumValueBytes, 'q') + "\"}"),
      (Event{Event::Submitted{std::string(Event::maximumValueBytes, 'q'), "other"}}));

  // Deep nesting is refused before it is built; brackets inside texts do not count.
  std::string deep = R"({"type":"ready","x":)" + std::string(40, '[') + std::string(40, ']') + "}";
  // The brackets balance, 40 open and 40 closed, so the JSON is valid and depth alone refuses it.
  EXPECT_EQ(parse(deep), std::nullopt);
  EXPECT_EQ(parse(R"({"type":"ready","appId":"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["})"),
            (Event{Event::Ready{"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["}}));
}

}  // namespace
}  // namespace kestrune
