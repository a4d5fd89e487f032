/*
 * Defines the constraint key texts and the lookup over the two constraint lists. FindConstraint
 * asks the mandatory list first and the optional one only on a miss, using FindFirst for both, and
 * turns the text found into a bool.
 */
#include "webrtc/api/mediaconstraintsinterface.h"

namespace webrtc {

const char MediaConstraintsInterface::kValueTrue[] = "true";
const char MediaConstraintsInterface::kValueFalse[] = "false";
const char MediaConstraintsInterface::kMinAspectRatio[] = "minAspectRatio";
const char MediaConstraintsInterface::kMaxAspectRatio[] = "maxAspectRatio";
const char MediaConstraintsInterface::kMaxWidth[] = "maxWidth";
const char MediaConstraintsInterface::kMinWidth[] = "minWidth";
const char MediaConstraintsInterface::kMaxHeight[] = "maxHeight";
const char MediaConstraintsInterface::kMinHeight[] = "minHeight";
const char MediaConstraintsInterface::kMaxFrameRate[] = "maxFrameRate";
const char MediaConstraintsInterface::kMinFrameRate[] = "minFrameRate";
const char MediaConstraintsInterface::kEchoCancellation[] = "echoCancellation";
const char MediaConstraintsInterface::kAutoGainControl[] = "googAutoGainControl";
const char MediaConstraintsInterface::kNoiseSuppression[] = "googNoiseSuppression";
const char MediaConstraintsInterface::kAgcTargetDbov[] = "tx_agc_target_dbov";
const char MediaConstraintsInterface::kAgcDigitalCompressionGain[] = "tx_agc_digital_compression_gain";
const char MediaConstraintsInterface::kOfferToReceiveAudio[] = "OfferToReceiveAudio";
const char MediaConstraintsInterface::kOfferToReceiveVideo[] = "OfferToReceiveVideo";
const char MediaConstraintsInterface::kIceRestart[] = "IceRestart";

// Scans in list order, so with duplicate keys the earliest entry wins. `value` may be null for a
// plain presence test and is left untouched when the key is absent.
bool MediaConstraintsInterface::Constraints::FindFirst(const std::string& key, std::string* value) const {
  for (const Constraint& c : *this) {
    if (c.key == key) {
      if (value) *value = c.value;
      return true;
    }
  }
  return false;
}

// The return value says whether the key was found, not what it was set to: a key set to "false"
// returns true with *value false. When the key is absent *value is unchanged, so a caller can
// preset its default.
bool FindConstraint(const MediaConstraintsInterface* constraints, const std::string& key, bool* value,
                    size_t* mandatory_constraints) {
  if (!constraints) return false;
  std::string text;
  if (constraints->GetMandatory().FindFirst(key, &text)) {
    if (mandatory_constraints) ++*mandatory_constraints;
  } else if (!constraints->GetOptional().FindFirst(key, &text)) {
    return false;
  }
  // Only the exact text "true" counts; "True" or "1" gives false.
  if (value) *value = text == MediaConstraintsInterface::kValueTrue;
  return true;
}

}  // namespace webrtc
