// The bytes of a message on the wire, both ways.
#include <gtest/gtest.h>

#include <limits>
#include <typeinfo>

#include "messaging/Message.h"
#include "messaging/MessageError.h"
#include "messaging/MessageResponse.h"
#include "messaging/tests/wire_test_util.h"

namespace tessaband::plugin {
namespace {

using test::bytes;
using test::hex;

// The tests build on this one request because its first five entries pack to test::kHeader. A test
// then has to spell out just what it adds.
Message sampleRequest() {
  return Message(MessageActor(L"mtessntf", L"alice"), MessageActor(L"mtesskrn", L""), L"r1",
                 Message::METHOD_POST, L"a");
}

TEST(WireFormatTest, RequestWithoutDataIsSixEntryMapEndingWithEmptyData) {
  // 86 is a map of six entries: the five of the header plus "data", which is written even when it
  // is empty.
  EXPECT_EQ(hex(sampleRequest().toBytes()), hex(bytes("86 " + test::kHeader + " " + test::kEmptyData)));
}

// An answer adds a seventh entry, hence 87. The header bytes stay those of the request, so
// createResponse() must keep addresses, id, method and resource.
TEST(WireFormatTest, AnswersCarryTheResponseBeforeTheData) {
  struct Case {
    const char* name;
    std::shared_ptr<MessageResponse> response;
    std::string map;
  };
  const Case cases[] = {
      {"accept", MessageResponse::createAccept(), "81 a4'type' 00"},
      {"progress", MessageResponse::createProgress(50), "82 a4'type' 01 a8'progress' 32"},
      {"progress capped", MessageResponse::createProgress(150), "82 a4'type' 01 a8'progress' 64"},
      {"complete", MessageResponse::createComplete(), "81 a4'type' 02"},
      {"error 404", MessageResponse::createError(MessageError(L"d", 404, L"x")),
       "82 a4'type' 03 a5'error' 83 a6'domain' a1'd' a4'code' cd 01 94 a7'details' a1'x'"},
      {"error 65535 non-ASCII", MessageResponse::createError(MessageError(L"d", 65535, L"\u00e9")),
       "82 a4'type' 03 a5'error' 83 a6'domain' a1'd' a4'code' cd ff ff a7'details' a2 c3 a9"},
      {"error 200", MessageResponse::createError(MessageError(L"d", 200, L"")),
       "82 a4'type' 03 a5'error' 83 a6'domain' a1'd' a4'code' cc c8 a7'details' a0"},
  };
  for (const Case& c : cases) {
    Message answer = sampleRequest().createResponse();
    answer.setResponse(c.response);
    EXPECT_EQ(hex(answer.toBytes()),
              hex(bytes("87 " + test::kHeader + " a8'response' " + c.map + " " + test::kEmptyData)))
        << c.name;
  }
}

// Integers and booleans are packed as themselves, while strings and streams are raw values told
// apart by a leading byte: 01 for a string, 02 plus a flag byte for a stream. "abc" takes 1 + 3 =
// 4 bytes, hence a4, and the four-character path takes 1 + 1 + 4 = 6, hence a6. Entries come out
// sorted by key, not in the order they were set.
TEST(WireFormatTest, DataValuesByKind) {
  Message m = sampleRequest();
  m.setStringData(L"s", L"abc");
  m.setStringData(L"e", L"");
  m.setIntegerData(L"i", 300);
  m.setIntegerData(L"n", -1);
  m.setBooleanData(L"f", false);
  m.setBooleanData(L"b", true);
  m.setDataStream(L"t", DataStream(L"C:\\t", false));
  m.setDataStream(L"u", DataStream(L"/x", true));
  EXPECT_EQ(hex(m.toBytes()), hex(bytes("86 " + test::kHeader +
                                        " a4'data' 88 a1'b' c3 a1'e' a1 01 a1'f' c2 a1'i' cd 01 2c a1'n' ff"
                                        " a1's' a4 01'abc' a1't' a6 02 00'C:\\t' a1'u' a4 02 01'/x'")));
}

TEST(WireFormatTest, IntegersUseTheShortestForm) {
  // The values sit on both sides of each change of form. Non-negative numbers use the unsigned
  // forms even though the type is signed, so 128 is cc 80. From -32 up to -1 one byte is enough;
  // -33 needs d0.
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "00"},
      {127, "7f"},
      {128, "cc 80"},
      {255, "cc ff"},
      {256, "cd 01 00"},
      {65535, "cd ff ff"},
      {65536, "ce 00 01 00 00"},
      {4294967295LL, "ce ff ff ff ff"},
      {4294967296LL, "cf 00 00 00 01 00 00 00 00"},
      {std::numeric_limits<std::int64_t>::max(), "cf 7f ff ff ff ff ff ff ff"},
      {-1, "ff"},
      {-32, "e0"},
      {-33, "d0 df"},
      {-128, "d0 80"},
      {-129, "d1 ff 7f"},
      {-32768, "d1 80 00"},
      {-32769, "d2 ff ff 7f ff"},
      {std::numeric_limits<std::int32_t>::min(), "d2 80 00 00 00"},
      {std::numeric_limits<std::int32_t>::min() - 1LL, "d3 ff ff ff ff 7f ff ff ff"},
      {std::numeric_limits<std::int64_t>::min(), "d3 80 00 00 00 00 00 00 00"},
  };
  for (const auto& [value, encoding] : cases) {
    Message m = sampleRequest();
    m.setIntegerData(L"i", value);
    const std::string expected = "86 " + test::kHeader + " a4'data' 81 a1'i' " + encoding;
    EXPECT_EQ(hex(m.toBytes()), hex(bytes(expected))) << value;
    // The expected bytes are decoded as well, so each form is checked in both directions.
    EXPECT_EQ(Message::fromBytes(bytes(expected)).getIntegerData(L"i"), value) << value;
  }
}

// Lengths up to 31 fit in the head byte, up to 65535 follow da, and longer ones follow db. The
// one-byte length form d9 is not written: 32 gives da 00 20. Decoding does accept d9, as a test
// further down shows.
TEST(WireFormatTest, TextsUseTheRawFamilyAtEveryLength) {
  const std::pair<std::size_t, std::string> cases[] = {
      {0, "a0"}, {31, "bf"}, {32, "da 00 20"}, {65535, "da ff ff"}, {65536, "db 00 01 00 00"},
  };
  for (const auto& [length, head] : cases) {
    const std::string text(length, 'q');
    // The long text goes into the first actor's plug-in name because that is the first value in
    // the message, so its head stands at a fixed place.
    const Message m(MessageActor(text.empty() ? L"" : std::wstring(length, L'q'), L""), MessageActor(), L"",
                    Message::METHOD_GET, L"");
    const std::vector<std::uint8_t> out = m.toBytes();
    // 86, a2'to', 82, a6'plugin', then the plug-in name.
    const std::vector<std::uint8_t> prefix = bytes("86 a2'to' 82 a6'plugin' " + head);
    // Has to stop the test, since the next line builds a range that would run past the end of a
    // shorter output.
    ASSERT_GE(out.size(), prefix.size() + length);
    EXPECT_EQ(hex(std::vector<std::uint8_t>(out.begin(), out.begin() + static_cast<long>(prefix.size()))),
              hex(prefix))
        << length;
  }
}

// Where wchar_t has 32 bits, comparing wide strings directly would put FF5E before 1F600. The
// expected bytes and getDataKeys() both follow the UTF-16 order instead, with "z" (007A) first.
TEST(WireFormatTest, DataKeysGoInUtf16CodeUnitOrder) {
  Message m = sampleRequest();
  m.setIntegerData(L"\uff5e", 1);      // FF5E
  m.setIntegerData(L"\U0001F600", 2);  // D83D DE00: before FF5E in UTF-16, after it in code points
  m.setIntegerData(L"z", 3);
  EXPECT_EQ(hex(m.toBytes()),
            hex(bytes("86 " + test::kHeader + " a4'data' 83 a1'z' 03 a4 f0 9f 98 80 02 a3 ef bd 9e 01")));
  const std::vector<std::wstring> expectedKeys = {L"z", L"\U0001F600", L"\uff5e"};
  EXPECT_EQ(m.getDataKeys(), expectedKeys);
}

// The one-byte map head ends at 15 entries (8f), so 16 is the first count that needs de and a
// two-byte length, 00 10.
TEST(WireFormatTest, SixteenDataEntriesUseMap16) {
  Message m = sampleRequest();
  std::string entries;
  // The keys run from 'a' to 'p', already in sorted order, so `entries` can be built in the same
  // loop.
  for (char c = 'a'; c < 'a' + 16; ++c) {
    m.setBooleanData(std::wstring(1, static_cast<wchar_t>(c)), true);
    entries += std::string(" a1'") + c + "' c3";
  }
  EXPECT_EQ(hex(m.toBytes()), hex(bytes("86 " + test::kHeader + " a4'data' de 00 10" + entries)));
}

TEST(WireFormatTest, TextWithoutUtf8FormCannotBePacked) {
  Message m = sampleRequest();
  // Half of a surrogate pair on its own. Setting it succeeds; the error comes when the message is
  // packed.
  m.setStringData(L"k", std::wstring(1, static_cast<wchar_t>(0xD800)));
  EXPECT_THROW(m.toBytes(), std::range_error);
}

TEST(WireFormatTest, DecodesWhatItPacks) {
  Message m = sampleRequest().createResponse();
  m.setResponse(MessageResponse::createError(MessageError(L"com.x.y", 65535, L"f\u00e4il \U0001F600")));
  m.setStringData(L"s", L"\u65e5\u672c");
  m.setIntegerData(L"i", -5);
  m.setBooleanData(L"b", true);
  m.setDataStream(L"t", DataStream(L"/p/q", true));
  const Message back = Message::fromBytes(m.toBytes());
  EXPECT_EQ(back.to(), m.to());
  EXPECT_EQ(back.from(), m.from());
  EXPECT_EQ(back.requestId(), L"r1");
  EXPECT_EQ(back.method(), Message::METHOD_POST);
  // The sample gives the resource as "a"; the decoded message has it with slashes on both sides.
  EXPECT_EQ(back.resource(), L"/a/");
  EXPECT_EQ(back.getStringData(L"s"), L"\u65e5\u672c");
  EXPECT_EQ(back.getIntegerData(L"i"), -5);
  EXPECT_TRUE(back.getBooleanData(L"b"));
  EXPECT_EQ(back.getDataStream(L"t").getPath(), L"/p/q");
  EXPECT_TRUE(back.getDataStream(L"t").getFlag());
  ASSERT_TRUE(back.hasResponse());
  // Must stop the test on a mismatch, because the downcast below is valid just for an error
  // response.
  ASSERT_EQ(back.getResponse()->getType(), MessageResponse::TYPE_ERROR);
  const MessageError& error = static_cast<const MessageResponseError&>(*back.getResponse()).getError();
  EXPECT_EQ(error.getDomain(), L"com.x.y");
  EXPECT_EQ(error.getCode(), 65535);
  EXPECT_EQ(error.getDetails(), L"f\u00e4il \U0001F600");
  // Packing the decoded message again has to give the same bytes, which also covers parts that
  // have no check of their own above.
  EXPECT_EQ(back.toBytes(), m.toBytes());
}

// Inputs that decode, and what they decode to.
TEST(WireFormatTest, DecodingAcceptsTheOtherRawFormsAndIgnoresWhatItDoesNotKnow) {
  const std::string data = " a4'data' 80";
  // str 8 and bin forms for keys and texts; trailing garbage; unknown keys; keys repeated.
  Message m = Message::fromBytes(
      bytes("87 d9 02'to' 82 c4 06'plugin' d9 01'p' a4'user' c5 00 01'u' " + test::kFrom + " " +
            test::kRequestId + " a6'method' 07 a8'resource' a1'x' a3'zzz' 93 01 02 03" + data + " c1 c1 ff"));
  // Getting here means the str 8 and bin heads were read like the short ones, and the unknown key
  // was skipped together with its array. The c1 bytes after the end were not looked at, although
  // c1 inside a message is a parse error.
  EXPECT_EQ(m.to(), MessageActor(L"p", L"u"));
  // A number that stands for no known method is kept as it is and merely has no name.
  EXPECT_EQ(m.method(), 7);
  EXPECT_EQ(Message::methodToString(m.method()), L"");
  EXPECT_EQ(m.resource(), L"/x/");
  EXPECT_FALSE(m.hasResponse());

  // The last of repeated entries wins. The second resource replaces the header's, and "k" ends as
  // the string "v" although it first appears as the integer 1.
  Message twice = Message::fromBytes(
      bytes("87 " + test::kHeader + " a8'resource' a2'/b'" + " a4'data' 82 a1'k' 01 a1'k' a2 01'v'"));
  EXPECT_EQ(twice.resource(), L"/b/");
  EXPECT_EQ(twice.getStringData(L"k"), L"v");

  // cc c8 is 200, which still fits in a byte; decoding caps it at 100, as createProgress() does.
  Message progress = Message::fromBytes(
      bytes("87 " + test::kHeader + " a8'response' 82 a4'type' 01 a8'progress' cc c8" + data));
  ASSERT_TRUE(progress.hasResponse());
  EXPECT_EQ(static_cast<const MessageResponseProgress&>(*progress.getResponse()).getProgress(), 100);
}

// A value that cannot be used costs its own entry, not the message: "k" is gone, while its
// neighbour "o" still reads true.
TEST(WireFormatTest, DataValuesOfNoKnownKindAreDropped) {
  // For raw values the first byte decides: 03 and 09 are neither string nor stream, an empty raw
  // has no first byte, and a lone 02 lacks the flag a stream needs.
  const std::pair<const char*, const char*> cases[] = {
      {"nil", "c0"},         {"float32", "ca 3f 80 00 00"},    {"float64", "cb 3f f0 00 00 00 00 00 00"},
      {"array", "92 01 02"}, {"map", "81 a1'a' 01"},           {"other leading byte", "a2 03 61"},
      {"empty raw", "a0"},   {"stream without flag", "a1 02"}, {"bin with other leading byte", "c4 01 09"},
  };
  for (const auto& [name, value] : cases) {
    const Message m =
        Message::fromBytes(bytes("86 " + test::kHeader + " a4'data' 82 a1'k' " + value + " a1'o' c3"));
    EXPECT_EQ(m.getDataType(L"k"), Message::DATA_NONE) << name;
    EXPECT_FALSE(m.validateData({{L"k", Message::DATA_STRING}})) << name;
    EXPECT_TRUE(m.getBooleanData(L"o")) << name;
  }
  // The shortest values that still count. A lone 01 is an empty string, 02 01 is a stream with its
  // flag set and an empty path, and the bin form is read like the raw one.
  const Message strings = Message::fromBytes(
      bytes("86 " + test::kHeader + " a4'data' 83 a1'e' a1 01 a1'b' c4 02 01'z' a1's' a2 02 01"));
  EXPECT_EQ(strings.getStringData(L"e"), L"");
  EXPECT_EQ(strings.getStringData(L"b"), L"z");
  EXPECT_EQ(strings.getDataStream(L"s").getPath(), L"");
  EXPECT_TRUE(strings.getDataStream(L"s").getFlag());
}

// The kinds of decoding error a caller can tell apart by exception type; classify() maps the
// exceptions to them.
enum class Failure { Unpack, Parse, BadCast, Range };

// Besides labelling failures, these texts are the beginnings that the exception messages are
// checked against.
const char* name(Failure f) {
  switch (f) {
    case Failure::Unpack:
      return "message unpack error";
    case Failure::Parse:
      return "parse error";
    case Failure::BadCast:
      return "bad cast";
    case Failure::Range:
      return "range error";
  }
  return "";
}

// The order of the handlers counts: std::range_error derives from std::runtime_error, so the
// general handler has to come last or it would take range errors for parse errors. An exception
// outside these four types passes through and fails the test.
Failure classify(const std::vector<std::uint8_t>& input, std::string& what) {
  try {
    Message::fromBytes(input);
  } catch (const Message::serialize_error& e) {
    what = e.what();
    return Failure::Unpack;
  } catch (const std::bad_cast& e) {
    what = e.what();
    return Failure::BadCast;
  } catch (const std::range_error& e) {
    what = e.what();
    return Failure::Range;
  } catch (const std::runtime_error& e) {
    what = e.what();
    return Failure::Parse;
  }
  // Input that decodes is a failure in itself and is recorded here; the value returned afterwards
  // merely satisfies the signature.
  ADD_FAILURE() << "decoded: " << hex(input);
  return Failure::Unpack;
}

TEST(WireFormatTest, MalformedInputGivesTheDocumentedErrors) {
  const std::string h = test::kHeader;
  const std::string data = " a4'data' 80";
  // The root map and "data" are two levels: 30 arrays inside make 32 levels, 31 make 33.
  std::string nested32;
  // 91 is an array with one element, so each one adds a level. The innermost element, 01, is
  // appended where the string is used.
  for (int i = 0; i < 30; ++i) nested32 += "91 ";
  const std::string nested33 = nested32 + "91 ";
  // da 10 01 announces 4097 bytes, and all of them follow, so the length alone is at fault. The
  // "cut-off str 32" case announces 4096 and fails for its missing bytes instead, which puts the
  // limit between the two.
  std::vector<std::uint8_t> longText = bytes("81 a1'k' da 10 01");
  longText.insert(longText.end(), 4097, 'q');
  // A complete message, from which the "cut-off message" case removes the last byte.
  const std::vector<std::uint8_t> valid = bytes("86 " + h + data);

  // Many cases put a bad entry after the complete header instead of replacing the good one. This
  // works because a repeated key overrides the earlier value, and the entry count rises from 86 to
  // 87 to match.
  const struct {
    const char* name;
    std::vector<std::uint8_t> input;
    Failure failure;
  } cases[] = {
      {"empty", {}, Failure::Unpack},
      {"cut-off map", bytes("86"), Failure::Unpack},
      {"cut-off message", std::vector<std::uint8_t>(valid.begin(), valid.end() - 1), Failure::Unpack},
      {"cut-off str 32", bytes("db 00 00 10 00 'abc'"), Failure::Unpack},
      {"first object an array", bytes("93 01 02 03"), Failure::Unpack},
      {"first object a text", bytes("a3'abc'"), Failure::Unpack},
      {"first object nil", bytes("c0"), Failure::Unpack},
      {"reserved byte c1", bytes("c1"), Failure::Parse},
      {"extension type in data", bytes("86 " + h + " a4'data' 81 a1'k' d4 01 00"), Failure::Parse},
      {"extension type as unknown key value", bytes("87 " + h + " a1'x' c7 00 05" + data), Failure::Parse},
      {"map 32 of 4 billion entries", bytes("df ff ff ff ff"), Failure::Parse},
      {"array 32 of 4 billion entries", bytes("81 a1'k' dd ff ff ff ff"), Failure::Parse},
      {"text above the limit", longText, Failure::Parse},
      {"33 levels of nesting", bytes("86 " + h + " a4'data' 81 a1'k' " + nested33 + "01"), Failure::Parse},
      {"key not a text", bytes("81 01 02"), Failure::BadCast},
      {"missing data", bytes("85 " + h), Failure::BadCast},
      {"data not a map", bytes("86 " + h + " a4'data' 90"), Failure::BadCast},
      {"data key not a text", bytes("86 " + h + " a4'data' 81 01 02"), Failure::BadCast},
      {"missing to",
       bytes("85 " + test::kFrom + " " + test::kRequestId + " " + test::kMethod + " " + test::kResource +
             data),
       Failure::BadCast},
      {"to not a map",
       bytes("86 a2'to' a1'x' " + test::kFrom + " " + test::kRequestId + " " + test::kMethod + " " +
             test::kResource + data),
       Failure::BadCast},
      {"to without user",
       bytes("86 a2'to' 81 a6'plugin' a1'p' " + test::kFrom + " " + test::kRequestId + " " + test::kMethod +
             " " + test::kResource + data),
       Failure::BadCast},
      {"request id an integer",
       bytes("86 " + test::kTo + " " + test::kFrom + " aa'request_id' 01 " + test::kMethod + " " +
             test::kResource + data),
       Failure::BadCast},
      {"method negative", bytes("87 " + h + " a6'method' ff" + data), Failure::BadCast},
      {"method above 65535", bytes("87 " + h + " a6'method' ce 00 01 00 00" + data), Failure::BadCast},
      {"method a text", bytes("87 " + h + " a6'method' a1'1'" + data), Failure::BadCast},
      {"response not a map", bytes("87 " + h + " a8'response' 00" + data), Failure::BadCast},
      {"response without type", bytes("87 " + h + " a8'response' 80" + data), Failure::BadCast},
      {"response type above 65535", bytes("87 " + h + " a8'response' 81 a4'type' ce 00 01 00 00" + data),
       Failure::BadCast},
      {"progress missing", bytes("87 " + h + " a8'response' 81 a4'type' 01" + data), Failure::BadCast},
      {"progress above 255", bytes("87 " + h + " a8'response' 82 a4'type' 01 a8'progress' cd 01 00" + data),
       Failure::BadCast},
      {"error without details",
       bytes("87 " + h + " a8'response' 82 a4'type' 03 a5'error' 82 a6'domain' a0 a4'code' 01" + data),
       Failure::BadCast},
      {"error code above 65535",
       bytes("87 " + h +
             " a8'response' 82 a4'type' 03 a5'error' 83 a6'domain' a0 a4'code' "
             "ce 00 01 00 00 a7'details' a0" +
             data),
       Failure::BadCast},
      {"integer above the signed range", bytes("86 " + h + " a4'data' 81 a1'k' cf 80 00 00 00 00 00 00 00"),
       Failure::BadCast},
      {"invalid UTF-8 in a name",
       bytes("86 a2'to' 82 a6'plugin' a1 ff a4'user' a0 " + test::kFrom + " " + test::kRequestId + " " +
             test::kMethod + " " + test::kResource + data),
       Failure::Range},
      {"encoded surrogate in a string value", bytes("86 " + h + " a4'data' 81 a1'k' a4 01 ed a0 80"),
       Failure::Range},
      {"invalid UTF-8 in a data key", bytes("86 " + h + " a4'data' 81 a1 c0 01"), Failure::Range},
      // An answer of a kind nobody knows is dropped, never taken for a request.
      {"unknown response type", bytes("87 " + h + " a8'response' 81 a4'type' 04" + data), Failure::Unpack},
  };
  for (const auto& c : cases) {
    std::string what;
    const Failure got = classify(c.input, what);
    // Compared by name, so a mismatch prints words instead of enum numbers; the text of the
    // exception is added to the output.
    EXPECT_EQ(name(got), std::string(name(c.failure))) << c.name << " (" << what << ")";
    // Range errors are checked by type alone. For the others, rfind with position 0 finds the name
    // just at the very start, so the message must begin with it.
    if (got == c.failure && c.failure != Failure::Range) {
      EXPECT_EQ(what.rfind(name(c.failure), 0), 0u) << c.name << ": " << what;
    }
  }
  // 32 levels still decode (the value is dropped: an array).
  EXPECT_EQ(Message::fromBytes(bytes("86 " + h + " a4'data' 81 a1'k' " + nested32 + "01")).getDataType(L"k"),
            Message::DATA_NONE);
}

}  // namespace
}  // namespace tessaband::plugin
