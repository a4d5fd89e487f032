#ifndef WEBRTC_API_MEDIACONSTRAINTSINTERFACE_H_
#define WEBRTC_API_MEDIACONSTRAINTSINTERFACE_H_

#include <string>
#include <vector>

namespace webrtc {

// Key/value constraints on a source or an offer, mandatory first.
class MediaConstraintsInterface {
 public:
  struct Constraint {
    Constraint() = default;
    Constraint(const std::string& k, const std::string& v) : key(k), value(v) {}
    std::string key;
    std::string value;
  };

  class Constraints : public std::vector<Constraint> {
   public:
    // The first entry with this key.
    bool FindFirst(const std::string& key, std::string* value) const;
  };

  virtual const Constraints& GetMandatory() const = 0;
  virtual const Constraints& GetOptional() const = 0;

  static const char kValueTrue[];   // "true"
  static const char kValueFalse[];  // "false"

  // Video source constraints.
  static const char kMinAspectRatio[];  // "minAspectRatio"
  static const char kMaxAspectRatio[];  // "maxAspectRatio"
  static const char kMaxWidth[];        // "maxWidth"
  static const char kMinWidth[];        // "minWidth"
  static const char kMaxHeight[];       // "maxHeight"
  static const char kMinHeight[];       // "minHeight"
  static const char kMaxFrameRate[];    // "maxFrameRate"
  static const char kMinFrameRate[];    // "minFrameRate"

  // Audio source constraints.
  static const char kEchoCancellation[];       // "echoCancellation"
  static const char kAutoGainControl[];        // "googAutoGainControl"
  static const char kNoiseSuppression[];       // "googNoiseSuppression"
  static const char kAgcTargetDbov[];          // "tx_agc_target_dbov"
  static const char kAgcDigitalCompressionGain[];  // "tx_agc_digital_compression_gain"

  // Offer/answer constraints.
  static const char kOfferToReceiveAudio[];  // "OfferToReceiveAudio"
  static const char kOfferToReceiveVideo[];  // "OfferToReceiveVideo"
  static const char kIceRestart[];           // "IceRestart"

 protected:
  virtual ~MediaConstraintsInterface() {}
};

// Finds `key` in the mandatory then the optional list; true when found and the
// value is "true". `mandatory_constraints` (may be null) counts mandatory hits.
bool FindConstraint(const MediaConstraintsInterface* constraints, const std::string& key, bool* value,
                    size_t* mandatory_constraints);

}  // namespace webrtc

#endif  // WEBRTC_API_MEDIACONSTRAINTSINTERFACE_H_
