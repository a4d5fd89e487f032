// The casting service against scripted peers in the test's own network
// namespace: an SSDP responder answering the real M-SEARCH (and sending
// announcements to the group), and an HTTP server giving descriptions and
// scripted SOAP answers. Checks the rules for headers, USNs, base URLs and
// service types, which fetches are made, and the result codes of replies.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "cast_test_util.h"
#include "support/log_tap.h"
#include "support/http_listen.h"

namespace {

using cast_test::Answer;
using cast_test::WaitUntil;
using tovel_rtc::Upnp;

// Used as the ST of replies, the NT of announcements and the service type in descriptions, so the
// three agree unless a test passes another type.
constexpr char kAvType[] = "urn:schemas-upnp-org:service:AVTransport:1";

// An HTTP peer on one loopback address: descriptions by path, scripted
// control answers, and a count of the requests each path got.
class ScriptedHttp {
 public:
  // The handlers are in place before the port is bound and the listening thread starts, so the
  // first request already finds them.
  explicit ScriptedHttp(const std::string& address) : address_(address) {
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mutex_);
      // Counted before the page is looked up, so a request that ends in 404 is seen too.
      hits_[req.path]++;
      auto it = pages_.find(req.path);
      if (it == pages_.end()) {
        res.status = 404;
        return;
      }
      res.set_content(it->second, "text/xml");
    });
    // Every POST gets the same scripted answer whatever its path; the path matters just for the
    // count.
    server_.Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mutex_);
      hits_[req.path]++;
      soap_action_ = req.get_header_value("SOAPAction");
      res.status = reply_status_;
      res.set_content(reply_body_, "text/xml");
    });
    // The system picks the port, and binding here means Url() is right as soon as the constructor
    // returns.
    port_ = server_.bind_to_any_port(address_);
    ok_ = tovel_test::ListenInThread(server_, thread_);
  }
  // stop() makes the listening call return; the join then has to finish before server_ and the
  // maps its handlers use are destroyed.
  ~ScriptedHttp() {
    server_.stop();
    thread_.join();
  }
  bool ok() const { return port_ > 0 && ok_; }
  std::string Url(const std::string& path) const {
    return "http://" + address_ + ":" + std::to_string(port_) + path;
  }
  // Locked, like the other accessors, because the server's handlers read the same members on other
  // threads.
  void Page(const std::string& path, const std::string& body) {
    std::lock_guard<std::mutex> lock(mutex_);
    pages_[path] = body;
  }
  void Reply(int status, const std::string& body) {
    std::lock_guard<std::mutex> lock(mutex_);
    reply_status_ = status;
    reply_body_ = body;
  }
  // A path not yet requested gives 0; the entry this adds does not change the sum in AllHits().
  int Hits(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    return hits_[path];
  }
  // GETs and POSTs together, so 0 means that neither a description nor a control request reached
  // this peer.
  int AllHits() {
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    for (auto& h : hits_) n += h.second;
    return n;
  }
  std::string soap_action() {
    std::lock_guard<std::mutex> lock(mutex_);
    return soap_action_;
  }

 private:
  std::string address_;
  httplib::Server server_;
  std::thread thread_;
  int port_ = -1;
  bool ok_ = false;
  std::mutex mutex_;
  std::map<std::string, std::string> pages_;
  std::map<std::string, int> hits_;
  int reply_status_ = 200;
  std::string reply_body_;
  std::string soap_action_;
};

// Answers each M-SEARCH on the group with the scripted datagrams, sent from
// 127.0.0.2; Announce() sends a datagram to the group.
class ScriptedSsdp {
 public:
  ScriptedSsdp() {
    listen_ = socket(AF_INET, SOCK_DGRAM, 0);
    const int on = 1;
    // Lets this socket share port 1900 with another one that sets the same option; it has to come
    // before bind().
    setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(1900);
    ok_ = bind(listen_, reinterpret_cast<sockaddr*>(&any), sizeof(any)) == 0;
    // The interface is left at zero, so the kernel takes the one its route for the group names,
    // tv0 in the test's namespace.
    ip_mreq group{};
    inet_pton(AF_INET, "239.255.255.250", &group.imr_multiaddr);
    ok_ = ok_ && setsockopt(listen_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof(group)) == 0;
    send_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    // The sender's address matters: the service fetches a description from the host that sent the
    // datagram, and this is the address http_ serves on.
    inet_pton(AF_INET, "127.0.0.2", &from.sin_addr);
    ok_ = ok_ && bind(send_, reinterpret_cast<sockaddr*>(&from), sizeof(from)) == 0;
    // Started last, since Loop() uses both sockets. It starts even after a failure, so the
    // destructor can join in each case.
    thread_ = std::thread([this] { Loop(); });
  }
  // The loop notices stop_ within about 100 ms. The sockets are closed after the join, so the loop
  // does not poll a descriptor that is gone.
  ~ScriptedSsdp() {
    stop_ = true;
    thread_.join();
    close(listen_);
    close(send_);
  }
  bool ok() const { return ok_; }
  void Answers(std::vector<std::string> datagrams) {
    std::lock_guard<std::mutex> lock(mutex_);
    answers_ = std::move(datagrams);
  }
  int searches() const { return searches_; }
  std::string last_search() {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_search_;
  }
  void Announce(const std::string& datagram) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(1900);
    inet_pton(AF_INET, "239.255.255.250", &to.sin_addr);
    sendto(send_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
  }

 private:
  void Loop() {
    char buf[2048];
    while (!stop_) {
      pollfd p{listen_, POLLIN, 0};
      // The 100 ms limit lets the loop look at stop_ again when no datagram arrives; a time-out
      // and an error both just go round.
      if (poll(&p, 1, 100) <= 0) continue;
      sockaddr_in from{};
      socklen_t len = sizeof(from);
      const ssize_t n = recvfrom(listen_, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len);
      // The group socket can also hear the NOTIFY datagrams sent by Announce(); the prefix test
      // drops everything but searches.
      if (n <= 0 || std::string(buf, n).rfind("M-SEARCH", 0) != 0) continue;
      std::vector<std::string> answers;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        last_search_.assign(buf, n);
        // Copied under the lock and sent outside it, so a test calling Answers() does not wait for
        // the sending.
        answers = answers_;
      }
      searches_++;
      // Sent straight to the address and port the search came from, in the order the test listed
      // them, which the marker technique below depends on.
      for (const auto& a : answers) sendto(send_, a.data(), a.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }

  int listen_ = -1, send_ = -1;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<int> searches_{0};
  std::mutex mutex_;
  std::vector<std::string> answers_;
  std::string last_search_;
  std::thread thread_;
};

// With `lower` the names LOCATION and USN are written in small letters, to check that header names
// are matched in any case. The empty line at the end closes the headers.
std::string Reply(const std::string& location, const std::string& usn, bool lower = false) {
  return std::string("HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=100\r\n") + (lower ? "location: " : "LOCATION: ") +
         location + "\r\n" + "ST: " + kAvType + "\r\n" + (lower ? "usn: " : "USN: ") + usn + "\r\n\r\n";
}

// LOCATION is present for a byebye too; `nts` alone tells a leaving device from a live one.
std::string Notify(const std::string& nt, const std::string& nts, const std::string& location, const std::string& usn) {
  return "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nLOCATION: " + location + "\r\nNT: " + nt +
         "\r\nNTS: " + nts + "\r\nUSN: " + usn + "\r\n\r\n";
}

// An empty `base` or `udn` leaves its element out altogether, which makes the service use its
// fallbacks. The AVTransport control URL has no leading slash and the other two have one, so both
// ways of joining to the base are covered.
std::string Description(const std::string& name, const std::string& udn, const std::string& base,
                        const std::string& av_id = "urn:upnp-org:serviceId:AVTransport") {
  return "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\">" +
         (base.empty() ? std::string() : "<URLBase>" + base + "</URLBase>") + "<device><friendlyName>" + name +
         "</friendlyName><modelName>Scripted</modelName>" + (udn.empty() ? std::string() : "<UDN>" + udn + "</UDN>") +
         "<serviceList><service><serviceType>" + kAvType + "</serviceType><serviceId>" + av_id +
         "</serviceId><controlURL>ctl/av</controlURL></service>"
         "<service><serviceType>urn:schemas-upnp-org:service:RenderingControl:1</serviceType>"
         "<serviceId>urn:upnp-org:serviceId:RenderingControl</serviceId><controlURL>/ctl/rc</controlURL></service>"
         "<service><serviceType>urn:schemas-upnp-org:service:ConnectionManager:1</serviceType>"
         "<serviceId>urn:upnp-org:serviceId:ConnectionManager</serviceId><controlURL>/ctl/cm</controlURL></service>"
         "</serviceList></device></root>";
}

class Listener : public tovel_rtc::UpnpListener {
 public:
  void onDeviceListChanged(Upnp*) override { changes++; }
  // Keyed by the request number the operation returned, so a test can match a result to its call.
  // The map needs the mutex; the counter beside it is atomic.
  void onSoapResult(int number, int code, const std::map<std::string, std::string>&) override {
    std::lock_guard<std::mutex> lock(mutex_);
    results[number] = code;
  }
  std::atomic<int> changes{0};
  std::mutex mutex_;
  std::map<int, int> results;
};

class ScriptedPeersTest : public ::testing::Test {
 protected:
  // The peers are up before the service starts, so the first search already has someone to answer
  // it. After a skip upnp_ is still null and TearDown does nothing.
  void SetUp() override {
    CAST_REQUIRE_NETWORK();
    if (cast_test::ExternalRenderer()) GTEST_SKIP() << "scripted peers need the test's own namespace";
    http_ = std::make_unique<ScriptedHttp>("127.0.0.2");
    other_ = std::make_unique<ScriptedHttp>("127.0.0.3");
    ssdp_ = std::make_unique<ScriptedSsdp>();
    ASSERT_TRUE(http_->ok() && other_->ok() && ssdp_->ok());
    upnp_ = Upnp::getInstance();
    upnp_->addListener(&listener_);
    upnp_->start();
    ASSERT_TRUE(upnp_->running());
  }
  void TearDown() override {
    if (upnp_) {
      upnp_->removeListener(&listener_);
      upnp_->stop(false);
    }
  }
  // Searches; true once a device named `name` is listed.
  bool SearchFor(const std::string& name) {
    upnp_->search();
    return WaitUntil([&] { return cast_test::FindByName(upnp_, name) != nullptr; });
  }

  std::unique_ptr<ScriptedHttp> http_, other_;
  std::unique_ptr<ScriptedSsdp> ssdp_;
  Listener listener_;
  Upnp* upnp_ = nullptr;
};

TEST_F(ScriptedPeersTest, RepliesInAnyHeaderCaseAndTheDescriptionRules) {
  // No UDN, no URLBase and a vendor's service id: three fallbacks in one description.
  http_->Page("/a.xml", Description("Plain", "", "", "urn:vendor:serviceId:Transport"));
  http_->Page("/b.xml", Description("Based", "uuid:based", "http://127.0.0.2:1/root/"));
  // The second USN differs from the UDN in its description, and the device is then looked up by
  // the UDN, which takes precedence.
  ssdp_->Answers({Reply(http_->Url("/a.xml"), std::string("uuid:plain::") + kAvType, true),
                  Reply(http_->Url("/b.xml"), "uuid:based-usn")});
  ASSERT_TRUE(SearchFor("Plain"));
  // Each description is fetched on its own, so the second device may be listed later than the
  // first.
  ASSERT_TRUE(WaitUntil([&] { return upnp_->devices().size() == 2; }));
  EXPECT_EQ(Upnp::SearchDatagram(), ssdp_->last_search());

  auto plain = upnp_->findDevice("uuid:plain");  // no UDN: the USN up to "::"
  ASSERT_TRUE(plain);
  // Without a URLBase the base is the scheme, host and port of the location; "/a.xml" is dropped.
  EXPECT_EQ(http_->Url(""), plain->URLHeader);
  EXPECT_EQ(http_->Url("/ctl/av"), plain->ControlUrl(0));  // stored under AVTransport by its type
  EXPECT_EQ(http_->Url("/ctl/rc"), plain->ControlUrl(1));
  // The description names three services; ConnectionManager is not kept.
  EXPECT_EQ(2u, plain->services.size());
  EXPECT_EQ("Scripted", plain->modelName);
  auto based = upnp_->findDevice("uuid:based");
  ASSERT_TRUE(based);
  // The slash at the end of the URLBase is cut, so joining "ctl/av" gives one slash and not two.
  EXPECT_EQ("http://127.0.0.2:1/root", based->URLHeader);
  EXPECT_EQ("http://127.0.0.2:1/root/ctl/av", based->ControlUrl(0));

  // Announcements: another service type is ignored; a byebye of an unknown USN still
  // tells the listeners; the byebye of a listed device removes it.
  const int changes = listener_.changes;
  // Sent first on purpose: when the effect of the next announcement is seen, this one has been
  // handled too, and the device still being listed shows it was ignored.
  ssdp_->Announce(Notify("urn:schemas-upnp-org:service:RenderingControl:1", "ssdp:byebye", http_->Url("/a.xml"),
                         "uuid:plain::urn:schemas-upnp-org:service:RenderingControl:1"));
  ssdp_->Announce(Notify(kAvType, "ssdp:byebye", http_->Url("/x.xml"), "uuid:nobody"));
  ASSERT_TRUE(WaitUntil([&] { return listener_.changes > changes; }));
  EXPECT_TRUE(upnp_->findDevice("uuid:plain"));
  // The "::" and the service type after it are cut from the USN to find the listed device.
  ssdp_->Announce(Notify(kAvType, "ssdp:byebye", http_->Url("/a.xml"), std::string("uuid:plain::") + kAvType));
  EXPECT_TRUE(WaitUntil([&] { return !upnp_->findDevice("uuid:plain"); }));
  EXPECT_TRUE(upnp_->findDevice("uuid:based"));
  // It comes back with an alive announcement.
  ssdp_->Announce(Notify(kAvType, "ssdp:alive", http_->Url("/a.xml"), std::string("uuid:plain::") + kAvType));
  EXPECT_TRUE(WaitUntil([&] { return upnp_->findDevice("uuid:plain") != nullptr; }));
}

TEST_F(ScriptedPeersTest, OnlyTheSenderIsFetchedOncePerUsn) {
  http_->Page("/tv.xml", Description("TV", "uuid:tv", ""));
  http_->Page("/marker.xml", Description("Marker", "uuid:marker", ""));
  other_->Page("/tv.xml", Description("Elsewhere", "uuid:elsewhere", ""));
  std::vector<std::string> answers;
  answers.push_back(Reply(other_->Url("/tv.xml"), "uuid:elsewhere"));
  answers.push_back(Reply("https://127.0.0.2:1/tv.xml", "uuid:tls"));
  answers.push_back(Reply("file:///etc/passwd", "uuid:file"));
  // Fifty replies with one USN must lead to a single fetch.
  for (int i = 0; i < 50; ++i) answers.push_back(Reply(http_->Url("/tv.xml"), "uuid:tv::x"));
  // Datagrams are handled in order: once the marker is listed, all before it were.
  answers.push_back(Reply(http_->Url("/marker.xml"), "uuid:marker::x"));
  ssdp_->Answers(answers);
  // The count runs on in the singleton across tests, so the difference is checked: one fetch for
  // the TV and one for the marker make 2.
  const int fetched = upnp_->fetchCount();
  ASSERT_TRUE(SearchFor("Marker"));
  // The marker shows that the earlier datagrams were taken, but the TV's own fetch may still be
  // under way.
  ASSERT_TRUE(WaitUntil([&] { return upnp_->findDevice("uuid:tv") != nullptr; }));
  EXPECT_EQ(0, other_->AllHits());
  EXPECT_EQ(1, http_->Hits("/tv.xml"));
  EXPECT_EQ(fetched + 2, upnp_->fetchCount());
  EXPECT_FALSE(upnp_->findDevice("uuid:elsewhere"));

  // A new search describes the devices once more.
  ssdp_->Answers({Reply(http_->Url("/tv.xml"), "uuid:tv::x"), Reply(http_->Url("/marker.xml"), "uuid:marker::x")});
  ASSERT_TRUE(SearchFor("Marker"));
  ASSERT_TRUE(WaitUntil([&] { return upnp_->findDevice("uuid:tv") != nullptr; }));
  // One fetch from each search: the once-per-USN rule holds within a search, not across them.
  EXPECT_EQ(2, http_->Hits("/tv.xml"));
}

TEST_F(ScriptedPeersTest, SoapAnswersGiveResultCodes) {
  http_->Page("/tv.xml", Description("TV", "uuid:tv", ""));
  http_->Page("/away.xml", Description("Away", "uuid:away", other_->Url("/")));
  ssdp_->Answers({Reply(http_->Url("/tv.xml"), "uuid:tv"), Reply(http_->Url("/away.xml"), "uuid:away")});
  ASSERT_TRUE(SearchFor("TV"));
  ASSERT_TRUE(WaitUntil([&] { return upnp_->devices().size() == 2; }));

  const std::string env = "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\">";
  const std::string fault = env + "<s:Body><s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring>"
                                  "<detail><UPnPError><errorCode>402</errorCode></UPnPError></detail></s:Fault></s:Body></s:Envelope>";
  // One scripted reply and what getVolume must make of it. An HTTP error status is passed on as
  // the code, so the 500 wins over the 402 inside the fault. With status 200, a fault gives -4, a
  // missing Body -2 and text that is not XML -3. A volume that is no number still counts as
  // success, with volume 0.
  struct Case {
    const char* name;
    int status;
    std::string body;
    int code;
    int volume;
  } cases[] = {
      {"ok", 200, env + "<s:Body><u:GetVolumeResponse><CurrentVolume>30</CurrentVolume></u:GetVolumeResponse></s:Body></s:Envelope>", 0, 30},
      {"not a number", 200, env + "<s:Body><u:GetVolumeResponse><CurrentVolume>loud</CurrentVolume></u:GetVolumeResponse></s:Body></s:Envelope>", 0, 0},
      {"500 with a fault", 500, fault, 500, 0},
      {"200 with a fault", 200, fault, -4, 0},
      {"no body", 200, env + "</s:Envelope>", -2, 0},
      {"not xml", 200, "volume=30", -3, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set before the call, because the request may reach the server at once.
    http_->Reply(c.status, c.body);
    Answer<int> answer;
    const int number = upnp_->getVolume("uuid:tv", [&](int code, int volume) { answer.Set(code, volume); });
    ASSERT_GT(number, 0);
    ASSERT_TRUE(answer.Wait());
    EXPECT_EQ(c.code, answer.code());
    EXPECT_EQ(c.volume, answer.value());
    std::lock_guard<std::mutex> lock(listener_.mutex_);
    // There is no wait here, so the listener must have been told by the time the callback has
    // answered.
    EXPECT_EQ(c.code, listener_.results[number]);
  }
  // The quotes belong to the header's value.
  EXPECT_EQ("\"urn:schemas-upnp-org:service:RenderingControl:1#GetVolume\"", http_->soap_action());
  // One POST for each case, six in all, so a failed answer is not tried again.
  EXPECT_EQ(static_cast<int>(std::size(cases)), http_->Hits("/ctl/rc"));

  // A description whose base names another host gets no control requests.
  Answer<std::string> away;
  // Unlike an unknown device, this gives a real request number and a callback with -1; the request
  // is refused before anything is sent.
  ASSERT_GT(upnp_->pause("uuid:away", [&](int code, const std::string& m) { away.Set(code, m); }), 0);
  ASSERT_TRUE(away.Wait());
  EXPECT_EQ(-1, away.code());
  EXPECT_EQ(0, other_->AllHits());
}

// SetUp made start one, so the next start gives two; the first stop(true) leaves one and the
// service runs on, the second leaves none. After two more starts a single stop(false) ends it at
// once.
TEST_F(ScriptedPeersTest, StartsAreCountedAndASearchWhileStoppedFindsNothing) {
  upnp_->start();
  upnp_->stop(true);
  EXPECT_TRUE(upnp_->running());
  upnp_->stop(true);
  EXPECT_FALSE(upnp_->running());
  upnp_->start();
  upnp_->start();
  upnp_->stop(false);
  EXPECT_FALSE(upnp_->running());

  // Created before the search, so the line logged by the failed send is caught.
  tovel_test::LogTap log;
  const int searches = ssdp_->searches();
  upnp_->search();
  EXPECT_TRUE(log.Has("sendto error ")) << log.All();
  EXPECT_EQ(searches, ssdp_->searches());
  EXPECT_TRUE(upnp_->devices().empty());
}

}  // namespace
