// Wire form of Janus messages and WebSocket frames, without a network.
#include <gtest/gtest.h>

#include <set>

#include "tovel_rtc/janus/janus_request.h"
#include "tovel_rtc/janus/log_mask.h"
#include "tovel_rtc/janus/websocketclient.h"

using namespace tovel_rtc;

// Checks the text and bytes the Janus client exchanges, entirely in memory: requests are written
// as JSON, gateway ids and answers are read back, and WebSocket frames go through an encoder and a
// decoder. Later tests cover the masking of secrets in log text. Most tests walk a table of inputs
// and expected results, and several print the input on failure so that the broken row can be
// found. The frame tests get their bytes from Encode, except where a header is built by hand to
// announce a length that no real payload could have.
TEST(JanusEnvelope, CompactJsonInByteOrderWithLineFeed) {
  // Members are assigned in reverse byte order, from "transaction" down to "body", so output that
  // followed insertion order would fail the comparison.
  Json::Value m;
  m["transaction"] = "abc";
  // Needs more than 32 bits, so a truncated id or one written in exponent form would show up in
  // the text.
  m["session_id"] = Json::UInt64(4000000000001ULL);
  m["plugin"] = "janus.plugin.videoroom";
  m["jsep"]["type"] = "offer";
  m["janus"] = "message";
  m["handle_id"] = 7;
  m["candidate"]["completed"] = true;
  m["body"]["request"] = "join";
  EXPECT_EQ(JanusWriteJson(m),
            "{\"body\":{\"request\":\"join\"},\"candidate\":{\"completed\":true},\"handle_id\":7,"
            "\"janus\":\"message\",\"jsep\":{\"type\":\"offer\"},\"plugin\":\"janus.plugin.videoroom\","
            "\"session_id\":4000000000001,\"transaction\":\"abc\"}\n");
}

TEST(JanusEnvelope, TransactionsAreTwelveCharactersOfTheAlphabet) {
  std::set<std::string> seen;
  const std::string alphabet = kJanusIdAlphabet;
  for (int i = 0; i < 200; ++i) {
    JanusRequest r(kJanusCreate);
    ASSERT_EQ(r.transaction.size(), 12u);
    for (char c : r.transaction) ASSERT_NE(alphabet.find(c), std::string::npos) << r.transaction;
    seen.insert(r.transaction);
  }
  // The set drops duplicates, so 200 entries mean that no transaction was repeated among the 200
  // requests.
  EXPECT_EQ(seen.size(), 200u);
  EXPECT_EQ(JanusRandomId(kJanusLongPollIdLength).size(), 16u);
}

TEST(JanusEnvelope, VerbAndPluginTables) {
  const char* verbs[] = {"create", "destroy", "attach", "detach", "message", "trickle", "keepalive"};
  for (int i = 0; i < 7; ++i) EXPECT_STREQ(JanusRequestVerb(i), verbs[i]);
  // Indexes just outside the table give an empty string, not null; EXPECT_STREQ tells the two
  // apart.
  EXPECT_STREQ(JanusRequestVerb(7), "");
  EXPECT_STREQ(JanusRequestVerb(-1), "");

  // Matching ignores case but needs the whole word: "successful" and "succes" both give -1, so a
  // comparison of prefixes in either direction would fail. "keepalive" is a request verb but no
  // response.
  struct {
    const char* text;
    int index;
  } responses[] = {{"success", 0}, {"SUCCESS", 0}, {"error", 1}, {"Event", 2}, {"ack", 3}, {"webrtcup", 4},
                   {"media", 5},   {"hangup", 6},  {"detached", 7}, {"trickle", 8}, {"keepalive", -1},
                   {"", -1},       {"successful", -1}, {"succes", -1}};
  for (const auto& c : responses) EXPECT_EQ(JanusResponseIndex(c.text), c.index) << c.text;

  EXPECT_STREQ(JanusPluginName(0), "janus.plugin.none");
  EXPECT_STREQ(JanusPluginName(1), "janus.plugin.echotest");
  EXPECT_STREQ(JanusPluginName(7), "janus.plugin.videoroom");
  EXPECT_STREQ(JanusPluginName(9), "ZlmRtc");
  EXPECT_STREQ(JanusPluginName(10), "");
}

TEST(JanusEnvelope, DescribeAndPluginRequestBody) {
  JanusRequest create(kJanusCreate);
  EXPECT_EQ(create.Describe(), "create(" + create.transaction + ")");
  // Building a request from a plugin request name makes it a message and stores the name under
  // body.request. Describe then shows that name instead of the verb, with the handle id before the
  // transaction once one is set.
  JanusRequest join(nullptr, "join");
  join.handle_id = "123";
  EXPECT_EQ(join.Describe(), "join(123/" + join.transaction + ")");
  EXPECT_EQ(join.type, kJanusMessage);
  EXPECT_EQ(join.message["body"]["request"].asString(), "join");
  join.SetBody(Json::Value());  // null keeps the body
  EXPECT_EQ(join.message["body"]["request"].asString(), "join");
  Json::Value body;
  body["request"] = "configure";
  join.SetBody(body);
  EXPECT_EQ(join.message["body"]["request"].asString(), "configure");
}

// An id is accepted as a non-negative integer or as a string of digits, and comes out as decimal
// text either way. The string of 23 nines is refused although it holds only digits: a 64-bit
// number has at most 20.
TEST(JanusEnvelope, GatewayIdsAreReadFromNumbersOrDigitStrings) {
  struct {
    Json::Value id;
    bool ok;
    const char* text;
  } cases[] = {
      {Json::Value(Json::UInt64(4000000000001ULL)), true, "4000000000001"},
      {Json::Value("123"), true, "123"},
      {Json::Value(0), true, "0"},
      {Json::Value(-5), false, ""},
      {Json::Value(1.5), false, ""},
      {Json::Value("12a"), false, ""},
      {Json::Value(""), false, ""},
      {Json::Value("99999999999999999999999"), false, ""},
      {Json::Value(Json::arrayValue), false, ""},
      {Json::Value(), false, ""},
      {Json::Value(true), false, ""},
  };
  for (const auto& c : cases) {
    std::string out;
    EXPECT_EQ(JanusIdText(c.id, &out), c.ok) << c.id.toStyledString();
    // The output text is compared only for accepted ids; what a refused one leaves there is not
    // fixed by this test.
    if (c.ok) {
      EXPECT_EQ(out, c.text);
    }
  }
}

TEST(JanusEnvelope, ParserRejectsBrokenAndDeeplyNestedText) {
  Json::Value v;
  // The trailing line feed must be accepted, since JanusWriteJson ends its output with one.
  EXPECT_TRUE(JanusParseJson("{\"janus\":\"ack\"}\n", &v));
  EXPECT_FALSE(JanusParseJson("{\"janus\":", &v));
  // 100000 open brackets would take a recursive parser equally deep. The call has to return false,
  // without exhausting the stack or letting an exception out.
  EXPECT_FALSE(JanusParseJson(std::string(100000, '['), &v));
}

namespace {

// The frame only borrows the payload vector, which lives until the function returns; the returned
// bytes are a separate buffer. The fin flag keeps its default, and the round trip below relies on
// that default being true.
std::vector<uint8_t> Encode(size_t length, bool mask, uint8_t opcode = 1) {
  std::vector<uint8_t> payload(length, 'x');
  rtc::WebSocketFrame f;
  f.mask = mask;
  f.opcode = opcode;
  f.payload = payload.data();
  f.length = length;
  std::vector<uint8_t> out;
  rtc::EncodeWebSocketFrame(f, &out);
  return out;
}

}  // namespace

// The lengths sit on both sides of each change of header form: 2 bytes up to 125, 4 up to 65535,
// 10 above. A mask adds a 4-byte key, so 126 masked bytes make 126 + 4 + 4 = 134.
TEST(WebSocketFrame, LengthFormsAndRoundTrip) {
  struct {
    size_t length;
    size_t header;  // unmasked
  } cases[] = {{0, 2}, {125, 2}, {126, 4}, {65535, 4}, {65536, 10}, {70000, 10}};
  for (const auto& c : cases) {
    for (bool mask : {false, true}) {
      std::vector<uint8_t> bytes = Encode(c.length, mask);
      ASSERT_EQ(bytes.size(), c.length + c.header + (mask ? 4 : 0)) << c.length;
      EXPECT_EQ(bytes[1] & 0x80, mask ? 0x80 : 0);
      rtc::WebSocketFrame f;
      size_t used = 0;
      // Every proper prefix is incomplete.
      for (size_t cut : {size_t(0), size_t(1), c.header - 1, bytes.size() - 1}) {
        if (cut >= bytes.size()) continue;
        std::vector<uint8_t> part(bytes.begin(), bytes.begin() + cut);
        EXPECT_EQ(rtc::DecodeWebSocketFrame(part.data(), part.size(), rtc::kWebSocketMaxPayload, &f, &used),
                  rtc::kFrameIncomplete)
            << c.length << " cut " << cut;
      }
      ASSERT_EQ(rtc::DecodeWebSocketFrame(bytes.data(), bytes.size(), rtc::kWebSocketMaxPayload, &f, &used),
                rtc::kFrameOk);
      // The consumed count must cover header, key and payload, because a reader uses it to find
      // where the next frame starts.
      EXPECT_EQ(used, bytes.size());
      EXPECT_EQ(f.length, c.length);
      EXPECT_TRUE(f.fin);
      EXPECT_EQ(f.opcode, 1);
      // Holds for masked frames too, so decoding has to undo the mask.
      EXPECT_EQ(std::string(reinterpret_cast<char*>(f.payload), f.length), std::string(c.length, 'x'));
    }
  }
}

TEST(WebSocketFrame, MaskingKeysDiffer) {
  std::vector<uint8_t> a = Encode(8, true), b = Encode(8, true);
  // An 8-byte payload has a 2-byte header, so the key is in bytes 2 to 5.
  EXPECT_NE(std::vector<uint8_t>(a.begin() + 2, a.begin() + 6), std::vector<uint8_t>(b.begin() + 2, b.begin() + 6));
}

TEST(WebSocketFrame, LengthsBeyondTheBoundAreRefusedWithoutArithmeticOverflow) {
  // 64-bit lengths near the top of the range would wrap "header + length" checks.
  for (uint64_t len : {uint64_t(1) << 63, ~uint64_t(0), ~uint64_t(0) - 9, uint64_t(rtc::kWebSocketMaxPayload) + 1}) {
    // A final text frame, unmasked, whose 127 announces a 64-bit length. Ten header bytes leave
    // four of payload, yet the answer must be "too large" and not "incomplete": the bound is
    // judged from the header alone. For ~0 - 9, adding the 10 header bytes wraps to 0, which would
    // seem to fit.
    uint8_t bytes[14] = {0x81, 127};
    // The length goes out most significant byte first: i = 0 shifts by 56, so 1 << 63 starts with
    // 0x80.
    for (int i = 0; i < 8; ++i) bytes[2 + i] = static_cast<uint8_t>(len >> (8 * (7 - i)));
    rtc::WebSocketFrame f;
    size_t used = 0;
    EXPECT_EQ(rtc::DecodeWebSocketFrame(bytes, sizeof(bytes), rtc::kWebSocketMaxPayload, &f, &used),
              rtc::kFrameTooLarge)
        << len;
  }
}

TEST(WebSocketFrame, AcceptKeyOfTheStandardExample) {
  EXPECT_EQ(rtc::WebSocketAcceptFor("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(LogMask, SecretsAreMaskedAndTheRestKept) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Only the value is replaced, so keys, spacing and line ends must survive. The escaped quote in
  // abc\"def does not end the value; stopping there would leave def in the log. A value cut off
  // before its closing quote is masked to the end of the text.
  const Case cases[] = {
      {"a=ice-ufrag:ab12\r\na=ice-pwd:Zx9+/abcdEFGH1234567890\r\nm=audio", "a=ice-ufrag:ab12\r\na=ice-pwd:***\r\nm=audio"},
      // Inside a JSON string the line end is escaped.
      {R"({"jsep":{"sdp":"a=ice-pwd:s3cr3tPassw0rdValue\r\na=ice-pwd:other"}})",
       R"({"jsep":{"sdp":"a=ice-pwd:***\r\na=ice-pwd:***"}})"},
      {R"({"apisecret":"janusrocks","token" : "abc\"def","janus":"create"})",
       R"({"apisecret":"***","token" : "***","janus":"create"})"},
      {R"({"credential":"turnpass","password":"p","pwd":"q","username":"u"})",
       R"({"credential":"***","password":"***","pwd":"***","username":"u"})"},
      // Not a string value, a key only named in text, an empty or cut-off value.
      {R"({"token":12,"text":"\"token\" is a word"})", R"({"token":12,"text":"\"token\" is a word"})"},
      {"a=ice-pwd:\r\n", "a=ice-pwd:\r\n"},
      {R"({"token":"unterminated)", R"({"token":"***)"},
      {"plain text", "plain text"},
  };
  for (const auto& c : cases) EXPECT_EQ(tovel_rtc::MaskLogSecrets(c.in), c.out) << c.in;
}
