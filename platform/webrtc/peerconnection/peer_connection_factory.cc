// The peer-connection factory of this build: webrtcbin peer connections, the
// voice engine over the audio device module, local media objects.
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "peerconnection/gst_peer_connection.h"
#include "webrtc/api/mediastream.h"
#include "webrtc/api/peerconnectioninterface.h"
#include "webrtc/base/logging.h"
#include "webrtc/base/thread.h"
#include "webrtc/modules/audio_device/echo_cancelling.h"
#include "webrtc/modules/audio_device/include/audio_device.h"
#include "webrtc/voice_engine/voice_engine_impl.h"

namespace webrtc {

namespace {

bool LoopbackFromEnvironment() {
  const char* v = getenv("TOVEL_ICE_LOOPBACK");
  return v && std::string(v) == "1";
}

// The DTLS certificate is made ahead of the first connection, on a thread of
// its own (never the signalling thread); a connection made meanwhile waits
// for it. GStreamer's DTLS elements share one certificate per process, so it
// is made once, for every factory.
void PrepareCertificateAhead() {
  static std::once_flag once;
  std::call_once(once, [] {
    // OpenSSL registers its clean-up at exit now, before the wait below: the
    // wait then runs first, and a short-lived process never tears OpenSSL
    // down under the generating thread.
    OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
    static std::thread* maker = new std::thread(gst::PrepareDtlsCertificate);
    std::atexit([] {
      if (maker->joinable()) maker->join();
    });
  });
}

class PeerConnectionFactory : public PeerConnectionFactoryInterface {
 public:
  PeerConnectionFactory(rtc::Thread* worker, rtc::Thread* signaling, AudioDeviceModule* adm)
      : worker_(worker), signaling_(signaling) {
    if (!worker_) {
      owned_worker_.reset(new rtc::Thread());
      owned_worker_->SetName("pc_worker", nullptr);
      owned_worker_->Start();
      worker_ = owned_worker_.get();
    }
    if (!signaling_) {
      owned_signaling_.reset(new rtc::Thread());
      owned_signaling_->SetName("pc_signaling", nullptr);
      owned_signaling_->Start();
      signaling_ = owned_signaling_.get();
    }
    rtc::scoped_refptr<AudioDeviceModule> module(adm);
    if (!module) module = AudioDeviceModule::Create(0, AudioDeviceModule::kPlatformDefaultAudio);
    voice_engine_.reset(new VoiceEngineImpl(module));
    options_.ice_loopback_only = LoopbackFromEnvironment();
    gst::EnsureGstInit();
    PrepareCertificateAhead();
  }

  ~PeerConnectionFactory() override {
    voice_engine_.reset();
    if (owned_signaling_) owned_signaling_->Stop();
    if (owned_worker_) owned_worker_->Stop();
  }

  void SetOptions(const Options& options) override { options_ = options; }

  rtc::scoped_refptr<PeerConnectionInterface> CreatePeerConnection(
      const PeerConnectionInterface::RTCConfiguration& configuration, const MediaConstraintsInterface*,
      std::unique_ptr<cricket::PortAllocator>, std::unique_ptr<DtlsIdentityStoreInterface>,
      PeerConnectionObserver* observer) override {
    if (!observer) {
      LOG(LS_ERROR) << "CreatePeerConnection: no observer";
      return nullptr;
    }
    gst::FactoryContext context;
    context.signaling_thread = signaling_;
    context.worker_thread = worker_;
    context.voice_engine = voice_engine_.get();
    context.loopback_only = options_.ice_loopback_only;
    auto create = [&]() -> rtc::scoped_refptr<PeerConnectionInterface> {
      return gst::GstPeerConnection::Create(context, configuration, observer);
    };
    return signaling_->IsCurrent() ? create() : signaling_->Invoke<rtc::scoped_refptr<PeerConnectionInterface>>(create);
  }

  rtc::scoped_refptr<MediaStreamInterface> CreateLocalMediaStream(const std::string& label) override {
    return MediaStream::Create(label);
  }

  // The source's echo cancelling and gain control are the sound server's canceller's, for the
  // one microphone of the process.
  rtc::scoped_refptr<AudioSourceInterface> CreateAudioSource(const MediaConstraintsInterface* constraints) override {
    SetEchoCancellingFrom(constraints);
    return LocalAudioSource::Create(constraints, false);
  }

  rtc::scoped_refptr<VideoSourceInterface> CreateVideoSource(cricket::VideoCapturer* capturer,
                                                             const MediaConstraintsInterface* constraints) override {
    if (!capturer) return nullptr;
    return VideoSource::Create(worker_, capturer, constraints);
  }

  rtc::scoped_refptr<VideoTrackInterface> CreateVideoTrack(const std::string& label,
                                                           VideoSourceInterface* source) override {
    return VideoTrack::Create(label, source);
  }

  rtc::scoped_refptr<AudioTrackInterface> CreateAudioTrack(const std::string& label,
                                                           AudioSourceInterface* source) override {
    return AudioTrack::Create(label, source);
  }

  VoiceEngine* GetVoiceEngine() override { return voice_engine_.get(); }

 private:
  rtc::Thread* worker_;
  rtc::Thread* signaling_;
  std::unique_ptr<rtc::Thread> owned_worker_;
  std::unique_ptr<rtc::Thread> owned_signaling_;
  std::unique_ptr<VoiceEngineImpl> voice_engine_;
  Options options_;
};

}  // namespace

void PrepareMediaFrameworkInBackground() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::thread([] {
      const int64_t start = rtc::TimeMillis();
      gst::EnsureGstInit();
      LOG(LS_INFO) << "media framework loaded in the background in " << rtc::TimeMillis() - start << " ms";
    }).detach();
  });
}

rtc::scoped_refptr<PeerConnectionFactoryInterface> CreatePeerConnectionFactory() {
  return rtc::scoped_refptr<PeerConnectionFactoryInterface>(
      new rtc::RefCountedObject<PeerConnectionFactory>(nullptr, nullptr, nullptr));
}

rtc::scoped_refptr<PeerConnectionFactoryInterface> CreatePeerConnectionFactory(
    rtc::Thread* worker_thread, rtc::Thread* signaling_thread, AudioDeviceModule* default_adm,
    cricket::WebRtcVideoEncoderFactory*, cricket::WebRtcVideoDecoderFactory*) {
  return rtc::scoped_refptr<PeerConnectionFactoryInterface>(
      new rtc::RefCountedObject<PeerConnectionFactory>(worker_thread, signaling_thread, default_adm));
}

}  // namespace webrtc
