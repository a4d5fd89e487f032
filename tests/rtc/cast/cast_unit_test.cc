// The casting service's readers and writers without a network: the stream
// buffer, the time parser, the SSDP header and description readers, the SOAP
// envelopes and reply reader.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tovel_rtc/cast/FlvBuffer.h"
#include "tovel_rtc/cast/UpnpRender.h"
#include "tovel_rtc/cast/UpnpServer.h"

using namespace tovel_rtc;

namespace {

// Splits at each line feed and drops the feed itself. A trailing feed adds no empty last line and
// inner empty lines are kept: "a\n\nb\n" gives "a", "", "b", and empty text gives no lines. The
// line counts in the envelope test depend on this.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos <= text.size()) {
    const size_t lf = text.find('\n', pos);
    if (lf == std::string::npos) {
      if (pos < text.size()) lines.push_back(text.substr(pos));
      break;
    }
    lines.push_back(text.substr(pos, lf - pos));
    pos = lf + 1;
  }
  return lines;
}

TEST(FlvBufferTest, GrowsReadsInChunksAndReclaimsTheFront) {
  FlvBuffer buffer;
  // Read takes no length, so the destination must hold a whole kReadChunk.
  std::vector<char> in(5000), out(FlvBuffer::kReadChunk);
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<char>(i * 7);

  EXPECT_EQ(10, buffer.Write(in.data(), 10));
  // The first write of 10 bytes sizes the block at four times the piece, hence 40.
  EXPECT_EQ(40, buffer.capacity());
  EXPECT_EQ(10, buffer.Read(out.data()));
  EXPECT_EQ(0, std::memcmp(out.data(), in.data(), 10));
  // Draining the buffer takes both positions back to 0, so the next write starts at the front, and
  // a further read returns 0.
  EXPECT_EQ(0, buffer.read_position());
  EXPECT_EQ(0, buffer.write_position());
  EXPECT_EQ(0, buffer.Read(out.data()));

  buffer.Reset();
  buffer.Write(in.data(), 5000);
  // One read hands out at most 4096 bytes, so 5000 come back as 4096 and then 904.
  EXPECT_EQ(4096, buffer.Read(out.data()));
  EXPECT_EQ(0, std::memcmp(out.data(), in.data(), 4096));
  EXPECT_EQ(904, buffer.Read(out.data()));
  EXPECT_EQ(0, std::memcmp(out.data(), in.data() + 4096, 904));
}

TEST(FlvBufferTest, FullBlockMovesUnreadBytesOrGrows) {
  // A block with a consumed front: 5000 written (capacity 20000), 4096 read.
  FlvBuffer buffer;
  std::vector<char> data(20000), out(FlvBuffer::kReadChunk);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 13 + 1);
  buffer.Write(data.data(), 5000);
  ASSERT_EQ(20000, buffer.capacity());
  ASSERT_EQ(4096, buffer.Read(out.data()));
  // Each row is one write and the state expected after it; the rows build on each other, so their
  // order matters. The start is read 4096, write 5000. 15000 bytes exactly fill the 20000 and move
  // nothing. Then the 20000 - 4096 = 15904 unread bytes go to the front and 4000 more end at
  // 19904. That leaves 96 free and no consumed front, so 200 bytes enlarge the block to 20000 +
  // 800.
  struct Step {
    int piece;
    int capacity, read, write;
  } steps[] = {
      {15000, 20000, 4096, 20000},  // fits behind the write position
      {4000, 20000, 0, 19904},      // 4000 < 0 + 4096 free once the front is reclaimed: moved
      {200, 20800, 0, 20104},       // 200 >= 96 free: grown by 4 x 200
  };
  // A plain model of the queue: it starts with the 904 bytes not yet read and gets every piece
  // appended, so the final comparison shows that neither moving nor growing lost or reordered
  // bytes.
  std::string expected(data.data() + 4096, 904);
  for (const Step& s : steps) {
    SCOPED_TRACE(s.piece);
    buffer.Write(data.data(), s.piece);
    expected.append(data.data(), s.piece);
    EXPECT_EQ(s.capacity, buffer.capacity());
    EXPECT_EQ(s.read, buffer.read_position());
    EXPECT_EQ(s.write, buffer.write_position());
  }
  std::string drained;
  // Read returning 0 marks the empty buffer and ends the loop, after 904 + 15000 + 4000 + 200 =
  // 20104 bytes, the last write position in the table.
  for (int n; (n = buffer.Read(out.data())) > 0;) drained.append(out.data(), n);
  EXPECT_EQ(expected, drained);
}

TEST(FlvBufferTest, ReaderThatFallsTooFarBehindOverflowsAndKeepsItsBytes) {
  FlvBuffer buffer;
  std::vector<char> piece(1024 * 1024, 'x');
  for (int i = 0; i < 32; ++i) buffer.Write(piece.data(), static_cast<int>(piece.size()));
  EXPECT_FALSE(buffer.overflowed());
  // The write that goes over the limit still returns the full piece size, so a caller cannot
  // notice the overflow from the result and has to ask overflowed(). The unread amount then stands
  // at kMaxUnread.
  EXPECT_EQ(static_cast<int>(piece.size()), buffer.Write(piece.data(), static_cast<int>(piece.size())));
  EXPECT_TRUE(buffer.overflowed());
  EXPECT_EQ(FlvBuffer::kMaxUnread, buffer.write_position() - buffer.read_position());
}

TEST(UpnpTimeTest, ParsesRendererTimes) {
  // Null and empty text count as 0, while text with fewer than three colon-separated fields gives
  // -1. Otherwise the sum is hours * 3600 + minutes * 60 + seconds, so 01:02:03 is 3600 + 120 + 3
  // = 3723. Decimals in the seconds are cut off, a fourth field is added as a fraction (3 gives
  // 0.3) and a fifth is ignored. Fields without digits count as 0, and an hour count that is too
  // large stops at 2147483647.
  struct Case {
    const char* text;
    float seconds;
  } cases[] = {
      {nullptr, 0},
      {"", 0},
      {"NOT_IMPLEMENTED", -1},
      {"01:02", -1},
      {"00:00:00", 0},
      {"01:02:03", 3723},
      {"0:00:05.500", 5},
      {"00:01:05:3", 65.3f},
      {"00:00:07:1:9", 7.1f},
      {"aa:bb:cc", 0},
      {"00:01:", 60},
      {"99999999999999:00:00", 2147483647.0f * 3600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(null)");
    EXPECT_FLOAT_EQ(c.seconds, ParseUpnpTime(c.text));
  }
  // Fractions are cut, not rounded: 3661.9 becomes 3661, which is one hour, one minute and one
  // second.
  EXPECT_EQ("01:01:01", UpnpRender::TimeText(3661.9f));
  EXPECT_EQ("00:00:00", UpnpRender::TimeText(0.4f));
  // The second argument is the fallback for text that is not a number.
  EXPECT_EQ(0, ParseUpnpInt("loud", 0));
  EXPECT_EQ(30, ParseUpnpInt("30", 0));
  EXPECT_FLOAT_EQ(1.0f, ParseUpnpFloat("fast", 1.0f));
  EXPECT_FLOAT_EQ(2.0f, ParseUpnpFloat("2", 1.0f));
}

// The datagram is compared byte for byte, so header order, the CRLF ends and the closing empty
// line that ends the header block are all fixed here.
TEST(SsdpTest, SearchDatagramIsExact) {
  EXPECT_EQ(
      "M-SEARCH * HTTP/1.1\r\n"
      "HOST: 239.255.255.250:1900\r\n"
      "MAN: \"ssdp:discover\"\r\n"
      "MX: 3\r\n"
      "ST: urn:schemas-upnp-org:service:AVTransport:1\r\n"
      "USER-AGENT: iOS UPnP/1.1 Wekaaa/1.0\r\n"
      "\r\n",
      Upnp::SearchDatagram());
}

TEST(SsdpTest, HeadersIgnoreCaseTrimAndStopAtOverlongLines) {
  // Only the first colon separates name from value, so the usn value keeps its own colons. Lines
  // without a colon or with an empty name are dropped, and of two headers whose names differ only
  // in case the later one wins.
  const std::string reply =
      "HTTP/1.1 200 OK\r\nLOCATION:  http://127.0.0.2:1/d.xml \r\nusn:\tuuid:a::urn:x\r\n"
      "no colon here\r\n: empty name\r\nST: first\r\nst: second\r\n\r\n";
  SsdpHeaders h = ParseSsdpHeaders(reply.data(), reply.size());
  EXPECT_EQ("http://127.0.0.2:1/d.xml", h["Location"]);
  EXPECT_EQ("uuid:a::urn:x", h["USN"]);
  EXPECT_EQ("second", h["St"]);
  EXPECT_EQ(0u, h.count(""));

  // The X line is over 600 characters long. Reading ends there instead of skipping it: NT before
  // it is kept, while X and the well-formed NTS after it are both absent.
  const std::string longer = "NOTIFY * HTTP/1.1\r\nNT: a\r\nX: " + std::string(600, 'y') + "\r\nNTS: ssdp:alive\r\n";
  h = ParseSsdpHeaders(longer.data(), longer.size());
  EXPECT_EQ("a", h["NT"]);
  EXPECT_EQ(0u, h.count("X"));
  EXPECT_EQ(0u, h.count("NTS"));
}

TEST(DescriptionTest, ReadsDeviceServicesAndBaseUrl) {
  // The first service has a foreign serviceId but the AVTransport type, and must still be found,
  // so the id is not what decides. Its control URL lacks the leading slash that the second one
  // has, which covers both ways of joining. The third type is not one the reader keeps.
  const std::string services =
      "<serviceList>"
      "<service><serviceType>urn:schemas-upnp-org:service:AVTransport:1</serviceType>"
      "<serviceId>urn:vendor:serviceId:Other</serviceId><controlURL>ctl/av</controlURL></service>"
      "<service><serviceType>urn:schemas-upnp-org:service:RenderingControl:1</serviceType>"
      "<serviceId>urn:upnp-org:serviceId:RenderingControl</serviceId><controlURL>/ctl/rc</controlURL></service>"
      "<service><serviceType>urn:schemas-upnp-org:service:ConnectionManager:1</serviceType>"
      "<serviceId>urn:upnp-org:serviceId:ConnectionManager</serviceId><controlURL>/cm</controlURL></service>"
      "</serviceList>";
  // The uuid comes from UDN if there is one, else from the part of the usn before "::", else from
  // the whole usn, also when nothing precedes the separator. The header is URLBase without its
  // trailing slash, or else the scheme, host and port of the description's own address.
  struct Case {
    const char* name;
    std::string xml;
    std::string usn;
    std::string uuid, header, av, rc;
  } cases[] = {
      {"udn and base", "<root><URLBase>http://127.0.0.2:80/base/</URLBase><device><UDN>uuid:tv</UDN>"
                       "<friendlyName>Room TV</friendlyName><modelName>M1</modelName>" + services + "</device></root>",
       "uuid:other::urn:x", "uuid:tv", "http://127.0.0.2:80/base", "http://127.0.0.2:80/base/ctl/av",
       "http://127.0.0.2:80/base/ctl/rc"},
      {"no udn, usn with type", "<root><device>" + services + "</device></root>", "uuid:box::urn:x", "uuid:box",
       "http://127.0.0.2:5000", "http://127.0.0.2:5000/ctl/av", "http://127.0.0.2:5000/ctl/rc"},
      {"usn without separator", "<root><device/></root>", "uuid:whole", "uuid:whole", "http://127.0.0.2:5000", "", ""},
      {"usn starting with separator", "<root><device/></root>", "::urn:x", "::urn:x", "http://127.0.0.2:5000", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto device = ParseDescription(c.xml, "http://127.0.0.2:5000/desc.xml", c.usn);
    ASSERT_TRUE(device);
    EXPECT_EQ(c.uuid, device->uuid);
    EXPECT_EQ(c.header, device->URLHeader);
    // Index 0 is AVTransport and 1 is RenderingControl; a device without that service gives an
    // empty URL.
    EXPECT_EQ(c.av, device->ControlUrl(0));
    EXPECT_EQ(c.rc, device->ControlUrl(1));
    // A service of an unknown type must not be stored under -1; the count of 2 for three listed
    // services below checks the same rule.
    EXPECT_EQ(0u, device->services.count(-1));
  }
  auto tv = ParseDescription(cases[0].xml, "http://127.0.0.2:5000/desc.xml", "u");
  EXPECT_EQ("Room TV", tv->friendlyName);
  EXPECT_EQ("M1", tv->modelName);
  EXPECT_EQ(2u, tv->services.size());

  // Empty text, text that is not XML, a root without a device and an unclosed document all give a
  // null result, so callers must test it before use.
  for (const char* bad : {"", "not xml", "<root><other/></root>", "<root><device>"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseDescription(bad, "http://127.0.0.2/", "u"));
  }
}

TEST(DescriptionTest, LocationHostAndSplit) {
  struct Case {
    const char* url;
    const char* host_part;
    const char* path;
    const char* http_host;
  } cases[] = {
      {"http://127.0.0.2:49152/d.xml", "http://127.0.0.2:49152", "/d.xml", "127.0.0.2"},
      {"http://127.0.0.2", "http://127.0.0.2", "", "127.0.0.2"},
      {"HTTP://h:1/a/b", "HTTP://h:1", "/a/b", "h"},
      {"https://127.0.0.2/x", "https://127.0.0.2", "/x", ""},
      {"http://evil@127.0.0.2/x", "http://evil@127.0.0.2", "/x", "evil@127.0.0.2"},
      {"file:///etc/passwd", "file://", "/etc/passwd", ""},
      {"", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    std::string host, path;
    SplitUrl(c.url, &host, &path);
    EXPECT_EQ(c.host_part, host);
    EXPECT_EQ(c.path, path);
    EXPECT_EQ(c.http_host, HttpUrlHost(c.url));
  }
}

TEST(SoapTest, EnvelopeIsExact) {
  SoapAction action("SetAVTransportURI");
  action.AddArg("InstanceID", "0");
  // The value is passed in raw; Body() does the escaping of &, < and >, so callers must not escape
  // it first.
  action.AddArg("CurrentURI", "http://127.0.0.2:1/t/media?a=1&b=<2>");
  // An empty value still has to appear as an opening and closing tag, not be left out or
  // shortened.
  action.AddArg("CurrentURIMetaData", "");
  const std::vector<std::string> expected = {
      "<?xml version=\"1.0\"?>",
      "<s:Envelope s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\" "
      "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "xmlns:u=\"urn:schemas-upnp-org:service:AVTransport:1\">",
      "\t<s:Body>",
      "\t\t<u:SetAVTransportURI>",
      "\t\t\t<InstanceID>0</InstanceID>",
      "\t\t\t<CurrentURI>http://127.0.0.2:1/t/media?a=1&amp;b=&lt;2&gt;</CurrentURI>",
      "\t\t\t<CurrentURIMetaData></CurrentURIMetaData>",
      "\t\t</u:SetAVTransportURI>",
      "\t</s:Body>",
      "</s:Envelope>",
  };
  const std::string body = action.Body();
  EXPECT_EQ(expected, Lines(body));
  EXPECT_EQ(body, action.Body());  // the namespace attribute is added once
  EXPECT_EQ("\"urn:schemas-upnp-org:service:AVTransport:1#SetAVTransportURI\"", action.HeaderValue());

  // The optional second argument picks the service with the same indexes as ControlUrl: 1 is
  // RenderingControl, and the action above shows AVTransport as the default.
  SoapAction volume("SetVolume", 1);
  volume.AddArg("InstanceID", "0");
  volume.AddArg("Channel", "Master");
  volume.AddArg("DesiredVolume", "30");
  const auto lines = Lines(volume.Body());
  // Four opening lines, three arguments and three closing lines make 10. The assertion stops the
  // test before the fixed indexes below could run past the end.
  ASSERT_EQ(10u, lines.size());
  EXPECT_NE(std::string::npos, lines[1].find("xmlns:u=\"urn:schemas-upnp-org:service:RenderingControl:1\""));
  EXPECT_EQ("\t\t<u:SetVolume>", lines[3]);
  EXPECT_EQ("\t\t\t<DesiredVolume>30</DesiredVolume>", lines[6]);
  EXPECT_EQ("\"urn:schemas-upnp-org:service:RenderingControl:1#SetVolume\"", volume.HeaderValue());
}

TEST(SoapTest, ReplyCodes) {
  const std::string env = "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\">";
  // A null body stands for no answer and gives -1. A status such as 500 or 404 is returned as the
  // code before the body is judged, so a fault sent with 500 gives 500 and not -4. With status
  // 200, -3 is unreadable XML, -2 a missing body, and -4 a body without the expected response
  // element, with or without a fault. A null detail in a row means it is not compared in the loop.
  struct Case {
    const char* name;
    bool answered;
    int status;
    std::string body;
    int code;
    const char* error;
    const char* detail;
  } cases[] = {
      {"no response", false, 0, "", -1, "without response", ""},
      {"500 with fault", true, 500, env + "<s:Body><s:Fault><faultstring>UPnPError</faultstring></s:Fault></s:Body></s:Envelope>",
       500, "status code error", nullptr},
      {"404 empty", true, 404, "", 404, "status code error", ""},
      {"not xml", true, 200, "<<<", -3, "xml parse error", nullptr},
      {"no body", true, 200, env + "</s:Envelope>", -2, "missing body tag", ""},
      {"fault", true, 200, env + "<s:Body><s:Fault><faultstring>UPnPError</faultstring><detail><UPnPError><errorCode>701"
       "</errorCode></UPnPError></detail></s:Fault></s:Body></s:Envelope>", -4, "UPnPError", nullptr},
      {"neither", true, 200, env + "<s:Body><u:Other/></s:Body></s:Envelope>", -4, "missing fault tag", ""},
      {"ok", true, 200, env + "<s:Body><u:GetVolumeResponse><CurrentVolume>30</CurrentVolume><Empty/>"
       "</u:GetVolumeResponse></s:Body></s:Envelope>", 0, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SoapResult result;
    EXPECT_EQ(c.code, ParseSoapReply(c.answered ? &c.body : nullptr, c.status, "u:GetVolumeResponse", &result));
    EXPECT_EQ(c.error, result["error"]);
    if (c.detail) {
      EXPECT_EQ(c.detail, result["detail"]);
    }
  }
  SoapResult result;
  // These checks pick rows by position (5 fault, 7 ok, 1 the 500 reply), so inserting or
  // reordering cases means updating the indexes.
  std::string fault = cases[5].body;
  ParseSoapReply(&fault, 200, "u:GetVolumeResponse", &result);
  EXPECT_NE(std::string::npos, result["detail"].find("<errorCode>701</errorCode>"));
  std::string ok = cases[7].body;
  ASSERT_EQ(0, ParseSoapReply(&ok, 200, "u:GetVolumeResponse", &result));
  EXPECT_EQ("30", result["CurrentVolume"]);
  // An element without text still leaves its key in the result.
  EXPECT_EQ(1u, result.count("Empty"));
  std::string status_body = cases[1].body;
  ParseSoapReply(&status_body, 500, "u:GetVolumeResponse", &result);
  // For an error status the detail is the reply body unchanged, whereas a fault under 200 gives
  // the XML of its detail element.
  EXPECT_EQ(status_body, result["detail"]);
}

TEST(UpnpStoppedTest, NothingIsSentWhileStopped) {
  Upnp* upnp = Upnp::getInstance();
  // The expectations below hold only while the shared instance is not running, so the test stops
  // here if something has started it.
  ASSERT_FALSE(upnp->running());
  EXPECT_EQ("", upnp->getWindowUrl());
  EXPECT_EQ("", upnp->setMediaFile("/tmp/x.mp4"));
  // A return of 0 means that nothing was sent; the callback must not be called either, and fails
  // the test if it is.
  EXPECT_EQ(0, upnp->play("uuid:none", [](int, const std::string&) { ADD_FAILURE() << "called"; }));
  auto render = std::make_shared<UpnpRender>(std::make_shared<Device>());
  EXPECT_EQ(0, render->pause([](int, const std::string&) { ADD_FAILURE() << "called"; }));
}

}  // namespace
