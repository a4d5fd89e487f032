#ifndef WEBRTC_API_TEST_FAKEPEERCONNECTIONFACTORY_H_
#define WEBRTC_API_TEST_FAKEPEERCONNECTIONFACTORY_H_

#include "webrtc/api/peerconnectioninterface.h"

namespace webrtc {

// A factory of in-process peer connections without media, for fast
// signalling tests. Same interfaces and threading as the real one: every
// callback is posted to `signaling_thread`. Descriptions and candidates are
// deterministic: an offer lists one m-line per sent or requested kind
// ("audio", "video", then "application" when a data channel exists), each
// local description yields one host candidate per m-line
// ("candidate:1 1 udp 2130706431 127.0.0.1 <port> typ host") followed by the
// end of candidates. Two fake connections that have exchanged offer, answer
// and at least one candidate each become "connected", announce remote
// streams and pass data-channel messages to each other. A candidate with
// port 9 is a dead one: a connection with only dead remote candidates fails
// after its ice_failure_timeout_ms.
rtc::scoped_refptr<PeerConnectionFactoryInterface> CreateFakePeerConnectionFactory(rtc::Thread* signaling_thread);

}  // namespace webrtc

#endif  // WEBRTC_API_TEST_FAKEPEERCONNECTIONFACTORY_H_
